import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState, selectScreen, type SelectionInput } from '../../src/app/root';
import { App } from '../../src/ui/App';
import { TOOLTIP_DELAY_MS } from '../../src/ui/Menu';
import { formatClock, formatElapsed } from '../../src/ui/RecordingScreen';
import { installFake, settle, type FakeBridge } from './fakeBridge';

describe('screen selection, first match wins', () => {
  const base: SelectionInput = { pillForm: false, loading: false, authenticated: true, primed: true };
  it.each<[Partial<SelectionInput>, string]>([
    [{ pillForm: true, loading: true }, 'pill'],
    [{ loading: true, authenticated: false }, 'loading'],
    [{ primed: null }, 'loading'],
    [{ authenticated: false, primed: null }, 'signIn'],
    [{ authenticated: false, primed: true }, 'signIn'],
    [{ primed: false }, 'priming'],
    [{}, 'main'],
  ])('%j gives %s', (change, screen) => {
    expect(selectScreen({ ...base, ...change })).toBe(screen);
  });
});

const ada = { id: 'u1', name: 'ada byron lovelace', email: 'ada@example.com', image: null };

let fake: FakeBridge;
let container: HTMLElement;
beforeEach(() => {
  fake = installFake();
  container = document.createElement('div');
  document.body.appendChild(container);
});
afterEach(() => {
  render(null, container);
  container.remove();
  vi.useRealTimers();
});

async function mount(app = new AppState()) {
  await act(async () => {
    render(<App app={app} />, container);
  });
  await act(async () => {
    await app.start();
    await settle();
  });
  return app;
}

const text = () => container.textContent ?? '';
const button = (name: string) =>
  [...container.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === name || b.textContent === name)!;

async function click(el: Element) {
  await act(async () => {
    (el as HTMLElement).dispatchEvent(new MouseEvent('click', { bubbles: true }));
    await settle();
  });
}

describe('time displays', () => {
  it.each([
    [0, '00:00', '0:00'],
    [4, '00:04', '0:04'],
    [754.9, '12:34', '12:34'],
    [3599, '59:59', '59:59'],
    [3600, '1:00:00', '1:00:00'],
    [10_805, '3:00:05', '3:00:05'],
  ])('%d s: the circle shows %s, the confirm form %s', (secs, circle, form) => {
    expect(formatClock(secs)).toBe(circle);
    expect(formatElapsed(secs)).toBe(form);
  });
});

describe('the shell', () => {
  it('shows "Loading..." until the status answers, then the sign-in screen', async () => {
    fake.hold('check_auth_status');
    const app = new AppState();
    await act(async () => {
      render(<App app={app} />, container);
      void app.start();
      await settle();
    });
    expect(text()).toBe('Loading...');
    await act(async () => {
      fake.held('check_auth_status')[0].resolve({ authenticated: false, user: null });
      await settle();
    });
    expect(text()).toContain('Let your sessions speak for themselves');
    expect(button('Sign in to Tollivance').disabled).toBe(false);
  });

  it('waits for the browser after the press and offers the button again after auth-error', async () => {
    fake.answer('check_auth_status', () => ({ authenticated: false, user: null }));
    fake.answer('start_auth', () => null);
    await mount();
    await click(button('Sign in to Tollivance'));
    expect(button('Waiting for browser...').disabled).toBe(true);
    expect(text()).toContain('Complete the sign-in in your browser, then return here.');
    await act(async () => fake.emit('auth-error', 'cancelled'));
    expect(button('Sign in to Tollivance').disabled).toBe(false);
    expect(text()).not.toContain('cancelled');
  });

  it.each([
    [{ permissionsPrimed: true }, 'main'],
    [{}, 'priming'],
  ])('after auth-success with settings %j shows the %s screen', async (stored, screen) => {
    for (const [k, v] of Object.entries(stored)) fake.store.set(k, v);
    fake.answer('check_auth_status', () => ({ authenticated: false, user: null }));
    // A downloaded update, so the pill shows wherever it is placed.
    fake.answer('plugin:updater|check', () => ({ rid: 1, currentVersion: '2.4.10', version: '2.4.11' }));
    fake.answer('plugin:updater|download', () => 2);
    const app = await mount();
    await act(async () => fake.emit('auth-success', ada));
    expect(app.screen.value).toBe(screen);
    expect(!!container.querySelector('.bottom-bar')).toBe(screen === 'main');
    expect(!!container.querySelector('.update-pill')).toBe(screen === 'main');
  });

  it.each([
    ['setup', true],
    ['recording', true],
    ['confirm', false],
    ['uploading', false],
    ['done', false],
  ] as const)('phase %s shows the bottom bar: %s', async (phase, bar) => {
    fake.store.set('permissionsPrimed', true);
    fake.answer('check_auth_status', () => ({ authenticated: true, user: ada }));
    const app = await mount();
    await act(async () => {
      app.phase.value = phase;
    });
    expect(!!container.querySelector('.bottom-bar')).toBe(bar);
    expect(!!container.querySelector('.balance-status-slot')).toBe(phase === 'setup');
  });

  it('renders a user name as text, never as markup', async () => {
    fake.store.set('permissionsPrimed', true);
    const name = '<img src=x onerror="window.hacked=1"> Eve';
    fake.answer('check_auth_status', () => ({ authenticated: true, user: { ...ada, name } }));
    await mount();
    await click(button('User menu'));
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.menu-heading')?.textContent).toBe(name);
  });
});

describe('bottom bar menus', () => {
  async function signedInMain() {
    fake.store.set('permissionsPrimed', true);
    fake.answer('check_auth_status', () => ({ authenticated: true, user: ada }));
    fake.answer('sign_out', () => null);
    fake.answer('plugin:opener|open_url', () => null);
    fake.answer('get_api_base', () => 'https://tollivance.example');
    return mount();
  }

  it('theme menu marks the current mode and applies, stores and closes on a pick', async () => {
    const app = await signedInMain();
    await click(button('Theme settings'));
    const items = () => [...container.querySelectorAll('[role=menuitemradio]')].map((b) => b.textContent);
    expect(items()).toEqual(['✓System', 'Light', 'Dark']);
    await click(button('Dark'));
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(fake.store.get('themeMode')).toBe('dark');
    expect(container.querySelector('[role=menu]')).toBeNull();
    app.theme.setTheme('system');
  });

  it('user menu shows initials, name, help and sign-out', async () => {
    const app = await signedInMain();
    expect(container.querySelector('.avatar')?.textContent).toBe('AB');
    await click(button('User menu'));
    const items = [...container.querySelectorAll('[role=menu] > *')].map((e) => e.textContent);
    expect(items).toEqual(['ada byron lovelace', 'Help & Support', 'Sign out']);
    await click(button('Help & Support'));
    expect(fake.callsOf('plugin:opener|open_url')[0].args).toEqual({ url: 'https://tollivance.example/support' });
    await click(button('User menu'));
    await click(button('Sign out'));
    expect(fake.callsOf('sign_out')).toHaveLength(1);
    expect(app.screen.value).toBe('signIn');
  });

  it('ignores a failing opener for help', async () => {
    await signedInMain();
    fake.fail('plugin:opener|open_url', 'no browser');
    await click(button('User menu'));
    await click(button('Help & Support'));
    expect(text()).not.toContain('no browser');
  });

  it.each([
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['a press outside', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
  ])('a list closes on %s, and not on a press inside it', async (_, close) => {
    await signedInMain();
    await click(button('Theme settings'));
    await act(async () => {
      container.querySelector('[role=menu]')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(container.querySelector('[role=menu]')).not.toBeNull();
    await act(async () => {
      close();
    });
    expect(container.querySelector('[role=menu]')).toBeNull();
  });

  it('shows a tooltip after the pointer rests, and hides it while the list is open', async () => {
    await signedInMain();
    vi.useFakeTimers();
    const b = button('User menu');
    await act(async () => {
      b.dispatchEvent(new MouseEvent('mouseenter'));
    });
    expect(container.querySelector('[role=tooltip]')).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    });
    expect(container.querySelector('[role=tooltip]')?.textContent).toBe('Account');
    await click(b);
    expect(container.querySelector('[role=tooltip]')).toBeNull();
    await act(async () => {
      b.dispatchEvent(new MouseEvent('mouseleave'));
    });
    await click(b);
    expect(container.querySelector('[role=tooltip]')).toBeNull();
  });
});
