import { signal } from '@preact/signals';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLEANUP_KEY, CleanupStore } from '../../src/audio/cleanupRecord';
import { SystemAudioClient } from '../../src/audio/systemAudioClient';
import { AppState, type MicrophoneAccess } from '../../src/app/root';
import { App } from '../../src/ui/App';
import { GRANTED_EXIT_MS } from '../../src/ui/Priming';
import { PermissionCard, RESTART_DELAY_MS } from '../../src/ui/SetupScreen';
import { reducedMotion } from '../../src/state/motion';
import { installFake, settle, type FakeBridge } from './fakeBridge';

const ada = { id: 'u1', name: 'Ada', email: 'ada@example.com', image: null };

let fake: FakeBridge;
let container: HTMLElement;
let storage: Map<string, string>;
beforeEach(() => {
  fake = installFake();
  fake.answer('check_auth_status', () => ({ authenticated: true, user: ada }));
  fake.answer('log_system_audio_diagnostic', () => null);
  // The balance stays unread (no notice of its own) in these screens.
  fake.hold('get_device_token');
  storage = new Map();
  container = document.createElement('div');
  document.body.appendChild(container);
});
afterEach(() => {
  render(null, container);
  container.remove();
  vi.useRealTimers();
  reducedMotion.value = false;
});

function newApp(mic: MicrophoneAccess | null = null) {
  const local = {
    getItem: (k: string) => storage.get(k) ?? null,
    setItem: (k: string, v: string) => void storage.set(k, v),
    removeItem: (k: string) => void storage.delete(k),
  } as unknown as Storage;
  const systemAudio = new SystemAudioClient({ store: new CleanupStore(() => local), platform: 'macos' });
  const app = new AppState({ systemAudio });
  app.microphoneAccess = mic;
  return app;
}

async function mount(app = newApp()) {
  await act(async () => {
    render(<App app={app} />, container);
    void app.start();
    await settle();
  });
  return app;
}

const text = () => container.textContent ?? '';
const button = (name: string) =>
  [...container.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === name || b.textContent === name);
async function click(name: string) {
  const b = button(name);
  if (!b) throw new Error(`no button ${name} in: ${text()}`);
  await act(async () => {
    b.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    await settle();
  });
}
// Answers the held permission checks.
const answerChecks = (screen_recording: boolean) =>
  act(async () => {
    for (const h of fake.held('check_permission').splice(0)) h.resolve({ screen_recording, was_previously_granted: false });
    await settle();
  });
const SCREEN_RECOVERY =
  'Tollivance couldn’t reach your sound server. Make sure it is running and has an output device, and this will continue.';
const focus = () =>
  act(async () => {
    fake.emit('window-focus-changed', true);
    await settle();
  });

function micAccess(grantOnRequest: boolean) {
  const granted = signal<boolean | null>(false);
  const calls: string[] = [];
  const access: MicrophoneAccess = {
    granted,
    request: async () => {
      calls.push('request');
      return grantOnRequest;
    },
    openSettings: async () => void calls.push('settings'),
  };
  return { access, granted, calls };
}

describe('the first-run priming', () => {
  it('walks from the introduction through both steps to the main screen, storing its flags', async () => {
    let screen = false;
    fake.answer('check_permission', () => ({ screen_recording: screen, was_previously_granted: false }));
    fake.answer('open_screen_recording_settings', () => null);
    const mic = micAccess(true);
    const app = await mount(newApp(mic.access));
    expect(text()).toContain('Let Tollivance hear your\u00a0lesson');
    await click('Continue to permissions');
    expect(text()).toContain('Hearing your tutor');
    expect(fake.callsOf('check_permission')).toHaveLength(0);

    fake.hold('check_permission');
    await click('Allow system audio');
    expect(fake.store.get('primingAwaitingScreenGrant')).toBe(true);
    expect(fake.callsOf('check_permission')).toHaveLength(1);
    expect(button('Allow system audio')!.disabled).toBe(true);
    await answerChecks(screen);
    expect(text()).toContain(SCREEN_RECOVERY);
    await click('Open Sound Settings');
    expect(fake.callsOf('open_screen_recording_settings')).toHaveLength(1);
    screen = true;
    await answerChecks(screen);
    expect(text()).toContain('Hearing you');
    expect(text()).toContain('Nothing records until you press "Start Recording"');

    vi.useFakeTimers();
    await click('Allow microphone');
    expect(mic.calls).toEqual(['request']);
    expect(container.querySelector('.priming-mic.exiting')).not.toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(GRANTED_EXIT_MS);
    });
    expect(text()).toContain("You're all set");
    await click('Start using Tollivance');
    expect(fake.store.get('permissionsPrimed')).toBe(true);
    expect(fake.store.get('primingAwaitingScreenGrant')).toBe(false);
    expect(app.screen.value).toBe('main');
  });

  it('resumes at step 2 after a restart during step 1, and moves on at once when the microphone is granted', async () => {
    fake.store.set('primingAwaitingScreenGrant', true);
    reducedMotion.value = true;
    const mic = micAccess(false);
    await mount(newApp(mic.access));
    expect(text()).toContain('Step 2 of 2');
    await click('Allow microphone');
    expect(text()).toContain(
      'Tollivance couldn’t reach your microphone: your sound server didn’t answer. Make sure it is running, and this will continue.',
    );
    await click('Open Sound Settings');
    expect(mic.calls).toEqual(['request', 'settings']);
    await act(async () => {
      mic.granted.value = true;
    });
    // With reduced motion, straight to the final screen.
    expect(text()).toContain("You're all set");
  });

  // No prompt takes the focus here: the answer to the request shows at once,
  // and the sound server that answers later moves the flow on.
  it.each([
    ['its button', () => click('Open Sound Settings')],
    ['the next window focus', focus],
  ])('step 1 without a sound server shows its recovery at once, then moves on through %s', async (_, retry) => {
    let screen = false;
    fake.answer('check_permission', () => ({ screen_recording: screen, was_previously_granted: false }));
    fake.answer('open_screen_recording_settings', () => null);
    await mount();
    await click('Continue to permissions');
    await click('Allow system audio');
    expect(text()).toContain(SCREEN_RECOVERY);
    expect(button('Open Sound Settings')!.disabled).toBe(false);
    screen = true;
    await retry();
    expect(fake.callsOf('check_permission')).toHaveLength(2);
    expect(text()).toContain('Hearing you');
  });

  // A read begun at the window's focus, before the sound server started, is
  // still under way at the press: its "no" is not the button's answer.
  it("step 1's button reads again after a read begun before the press, one read at a time", async () => {
    fake.answer('check_permission', () => ({ screen_recording: false, was_previously_granted: false }));
    fake.answer('open_screen_recording_settings', () => null);
    await mount();
    await click('Continue to permissions');
    await click('Allow system audio');
    expect(text()).toContain(SCREEN_RECOVERY);
    fake.hold('check_permission');
    await focus();
    expect(fake.held('check_permission')).toHaveLength(1);
    await click('Open Sound Settings');
    await click('Open Sound Settings');
    expect(fake.callsOf('open_screen_recording_settings')).toHaveLength(2);
    expect(fake.callsOf('check_permission')).toHaveLength(2);
    await answerChecks(false);
    expect(text()).toContain(SCREEN_RECOVERY);
    // The sound server answers the read that follows, once for both presses.
    expect(fake.held('check_permission')).toHaveLength(1);
    await answerChecks(true);
    expect(fake.callsOf('check_permission')).toHaveLength(3);
    expect(text()).toContain('Hearing you');
  });

  it('step 1 stays in its request state while screen access is not armed, even when granted', async () => {
    fake.answer('check_permission', () => ({ screen_recording: true, was_previously_granted: false }));
    await mount();
    await click('Continue to permissions');
    await focus();
    expect(text()).toContain("Tollivance listens to your call's system audio to capture your tutor's side.");
    expect(fake.callsOf('check_permission')).toHaveLength(0);
    await click('Allow system audio');
    expect(text()).toContain('Hearing you');
  });

  it('"Learn more" opens the help page through the opener, or in a new window when it fails', async () => {
    fake.answer('get_api_base', () => 'https://tollivance.example');
    fake.answer('plugin:opener|open_url', () => null);
    const opened = vi.spyOn(window, 'open').mockImplementation(() => null);
    await mount();
    await click('Continue to permissions');
    await click('Learn more about Screen Recording and audio');
    const url = 'https://tollivance.example/support#screen-recording-vs-audio';
    expect(fake.callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([{ url }]);
    fake.fail('plugin:opener|open_url', 'no browser');
    await click('Learn more about Screen Recording and audio');
    expect(opened).toHaveBeenCalledWith(url, '_blank');
  });
});

describe('the setup screen', () => {
  async function primed(status: unknown) {
    fake.store.set('permissionsPrimed', true);
    if (status instanceof Error) fake.fail('check_permission', status.message);
    else fake.answer('check_permission', () => status);
    return mount();
  }

  it.each([
    ['a failed first check', new Error('poisoned lock: another task failed inside'), 'Sound server needed'],
    ['no permission', { screen_recording: false, was_previously_granted: false }, 'Sound server needed'],
    ['a permission lost in this run', { screen_recording: false, was_previously_granted: true }, 'Your sound server can’t be reached'],
    ['the permission', { screen_recording: true, was_previously_granted: false }, null],
  ])('with %s shows "%s"', async (_, status, heading) => {
    await primed(status);
    expect(container.querySelector('main h2')?.textContent ?? null).toBe(heading);
    // The setup view replaces the card.
    expect(!!container.querySelector('main .record-button')).toBe(heading === null);
    expect(!!container.querySelector('.permission-card.expired')).toBe(heading === 'Your sound server can’t be reached');
    // This desktop's texts name no other operating system or its settings.
    expect(container.textContent).not.toMatch(/macOS|System Settings|Screen Recording|restart/);
  });

  it('shows "Checking permissions..." until the first check answers', async () => {
    fake.store.set('permissionsPrimed', true);
    fake.hold('check_permission');
    await mount();
    expect(container.querySelector('main')?.textContent).toBe('Checking permissions...');
  });

  it('the restarting card relaunches a second after it shows', async () => {
    vi.useFakeTimers();
    const restart = vi.fn();
    await act(async () => {
      render(<PermissionCard form="restarting" onOpenSettings={() => {}} onRestart={restart} />, container);
    });
    expect(text()).toBe('Restarting to activate...');
    await act(async () => {
      vi.advanceTimersByTime(RESTART_DELAY_MS - 1);
    });
    expect(restart).not.toHaveBeenCalled();
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(restart).toHaveBeenCalledTimes(1);
  });

  it('the notice slot shows a cleanup that needs a restart before a start error, with a restart action', async () => {
    storage.set(CLEANUP_KEY, '{"malformed":true}');
    fake.hold('restart_app');
    const app = await primed({ screen_recording: true, was_previously_granted: false });
    await act(async () => {
      app.startError.value = 'Recording couldn’t start. Try again.';
    });
    const notice = container.querySelector('.setup-notice-slot [role=alert]');
    expect(notice?.textContent).toBe('Restart Tollivance to resolve system-audio cleanup.Restart Tollivance');
    await click('Restart Tollivance');
    expect(fake.callsOf('restart_app')).toHaveLength(1);
    expect(button('Restart Tollivance')!.disabled).toBe(true);
    expect(storage.get('tollivance:f1:frontend-cleanup-restart')).toBe('{"malformed":true}');
  });

  it('the notice slot shows the start error when no cleanup is pending', async () => {
    const app = await primed({ screen_recording: true, was_previously_granted: false });
    expect(container.querySelector('.setup-notice-slot')?.textContent).toBe('');
    await act(async () => {
      app.startError.value = 'Recording couldn’t start. Try again.';
    });
    expect(container.querySelector('.setup-notice-slot [role=alert]')?.textContent).toBe('Recording couldn’t start. Try again.');
  });
});
