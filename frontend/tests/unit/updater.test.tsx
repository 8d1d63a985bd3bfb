import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UpdateHandle } from '../../src/native/updater';
import {
  CHECK_INTERVAL_MS,
  InvalidTransitionError,
  nextState,
  TRANSITIONS,
  UpdaterMachine,
  type UpdateEvent,
  type UpdaterDeps,
  type UpdateState,
} from '../../src/state/updater';
import { UpdatePill, UPDATE_TEXTS } from '../../src/ui/UpdatePill';
import { installFake, settle } from './fakeBridge';

const STATES: UpdateState[] = [
  'idle', 'checking', 'no_update', 'check_failed', 'downloading', 'download_failed',
  'signature_invalid', 'ready_to_install', 'installing', 'install_failed', 'relaunching',
];
const EVENTS: UpdateEvent[] = [
  'check_started', 'no_update_found', 'check_failed', 'download_started', 'download_completed',
  'download_failed', 'signature_invalid_detected', 'install_requested', 'install_completed', 'install_failed', 'reset',
];

// The whole table, written out: every pair not here is invalid.
const VALID: Array<[UpdateState, UpdateEvent, UpdateState]> = [
  ['idle', 'check_started', 'checking'],
  ['checking', 'no_update_found', 'no_update'],
  ['checking', 'check_failed', 'check_failed'],
  ['checking', 'download_started', 'downloading'],
  ['no_update', 'reset', 'idle'],
  ['check_failed', 'reset', 'idle'],
  ['downloading', 'download_completed', 'ready_to_install'],
  ['downloading', 'download_failed', 'download_failed'],
  ['downloading', 'signature_invalid_detected', 'signature_invalid'],
  ['download_failed', 'reset', 'idle'],
  ['ready_to_install', 'install_requested', 'installing'],
  ['installing', 'install_completed', 'relaunching'],
  ['installing', 'install_failed', 'install_failed'],
  ['installing', 'install_requested', 'installing'],
  ['install_failed', 'reset', 'idle'],
];
const validNext = (s: UpdateState, e: UpdateEvent) => VALID.find(([a, b]) => a === s && b === e)?.[2];
const INVALID = STATES.flatMap((s) => EVENTS.filter((e) => !validNext(s, e)).map((e) => [s, e] as const));

// A machine whose plug-in calls and reports a test scripts.
function machine(over: Partial<UpdaterDeps> = {}) {
  const reports: Array<{ event: string; eventType: string; versions: object; error?: unknown }> = [];
  let tick: (() => void) | null = null;
  const deps: UpdaterDeps = {
    check: vi.fn(async () => null),
    download: vi.fn(async () => 7),
    install: vi.fn(async () => {}),
    relaunch: vi.fn(async () => {}),
    report: (event, eventType, versions, error) => reports.push({ event, eventType, versions, error }),
    setInterval: (fn, ms) => {
      expect(ms).toBe(CHECK_INTERVAL_MS);
      tick = fn;
      return 1;
    },
    clearInterval: () => {},
    ...over,
  };
  const m = new UpdaterMachine(deps);
  const types = () => reports.map((r) => r.eventType);
  return { m, deps, reports, types, tick: async () => (tick!(), await settle()) };
}

const update: UpdateHandle = { rid: 3, currentVersion: '2.4.10', version: '2.4.11', date: null, body: 'notes' };
const versions = { from_version: '2.4.10', to_version: '2.4.11' };

// Drives a machine into `state` through valid events only.
function into(m: UpdaterMachine, state: UpdateState) {
  const path: Record<UpdateState, UpdateEvent[]> = {
    idle: [],
    checking: ['check_started'],
    no_update: ['check_started', 'no_update_found'],
    check_failed: ['check_started', 'check_failed'],
    downloading: ['check_started', 'download_started'],
    download_failed: ['check_started', 'download_started', 'download_failed'],
    signature_invalid: ['check_started', 'download_started', 'signature_invalid_detected'],
    ready_to_install: ['check_started', 'download_started', 'download_completed'],
    installing: ['check_started', 'download_started', 'download_completed', 'install_requested'],
    install_failed: ['check_started', 'download_started', 'download_completed', 'install_requested', 'install_failed'],
    relaunching: ['check_started', 'download_started', 'download_completed', 'install_requested', 'install_completed'],
  };
  for (const e of path[state]) expect(m.apply(e)).toBe(true);
  expect(m.state.value).toBe(state);
}

describe('the update-state table', () => {
  it('is exactly the fifteen listed transitions', () => {
    const table = STATES.flatMap((s) => Object.entries(TRANSITIONS[s]).map(([e, n]) => [s, e, n]));
    expect(table.sort()).toEqual([...VALID].sort());
  });

  it.each(VALID)('%s via %s goes to %s, and reports it', (state, event, next) => {
    const { m, reports } = machine();
    into(m, state);
    reports.length = 0;
    expect(m.apply(event)).toBe(true);
    expect(m.state.value).toBe(next);
    expect(reports.map((r) => r.event)).toEqual(event === 'install_requested' || event === 'reset' ? [] : [event]);
  });

  it.each(INVALID)('%s via %s is refused: warned, state kept, nothing reported', (state, event) => {
    expect(() => nextState(state, event)).toThrow(
      new InvalidTransitionError(state, event).message,
    );
    expect(new InvalidTransitionError(state, event).message).toBe(
      `Invalid update-state transition: ${state} -> ${event}`,
    );
    const { m, reports } = machine();
    into(m, state);
    reports.length = 0;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(m.apply(event)).toBe(false);
    expect(warn).toHaveBeenCalledWith(`[update] invalid transition ${state} via ${event}`);
    warn.mockRestore();
    expect(m.state.value).toBe(state);
    expect(reports).toEqual([]);
  });
});

describe('the updater machine', () => {
  it('with no update: "no_update", and each tick resets and checks again', async () => {
    const { m, types, tick } = machine();
    m.start();
    m.start(); // the start-up check runs once
    await settle();
    expect(m.state.value).toBe('no_update');
    await tick();
    expect(types()).toEqual([
      'update_check_started', 'update_check_no_update', 'update_check_started', 'update_check_no_update',
    ]);
  });

  it('downloads a found update at once and waits in "ready_to_install"; ticks do nothing', async () => {
    const { m, deps, reports, tick } = machine({ check: vi.fn(async () => update) });
    m.start();
    await settle();
    expect(m.state.value).toBe('ready_to_install');
    expect(m.version.value).toBe('2.4.11');
    expect(deps.download).toHaveBeenCalledWith(3);
    await tick();
    expect(deps.check).toHaveBeenCalledTimes(1);
    expect(reports.map((r) => [r.eventType, r.versions])).toEqual([
      ['update_check_started', {}],
      ['update_download_started', versions],
      ['update_download_completed', versions],
    ]);
  });

  it.each([
    ['Signature verification failed: the file does not match', 'signature_invalid', 'update_signature_invalid'],
    ['could not VERIFY the update', 'signature_invalid', 'update_signature_invalid'],
    ['Invalid SIG', 'signature_invalid', 'update_signature_invalid'],
    ['connection refused', 'download_failed', 'update_download_failed'],
    // The native side's words for a downloaded file it cannot read: a failed download.
    ['the update could not be downloaded: the file cannot be read: Is a directory', 'download_failed', 'update_download_failed'],
  ])('a download failing with "%s" gives %s', async (message, state, eventType) => {
    const { m, deps, reports, tick } = machine({
      check: vi.fn(async () => update),
      download: vi.fn(async () => {
        throw message;
      }),
    });
    m.start();
    await settle();
    expect(m.state.value).toBe(state);
    expect(reports.at(-1)).toEqual({ event: expect.any(String), eventType, versions, error: message });
    await tick();
    // After a bad signature no tick checks again; a failed download is left at the next tick.
    expect(deps.check).toHaveBeenCalledTimes(state === 'signature_invalid' ? 1 : 2);
  });

  it('a check in flight makes other checks return at once', async () => {
    let answer!: (u: UpdateHandle | null) => void;
    const { m, deps } = machine({ check: vi.fn(() => new Promise<UpdateHandle | null>((r) => (answer = r))) });
    void m.check();
    void m.check();
    expect(deps.check).toHaveBeenCalledTimes(1);
    answer(null);
    await settle();
    expect(m.state.value).toBe('no_update');
  });

  it('"Restart now" installs the verified bytes of the kept update and relaunches', async () => {
    const { m, deps, types } = machine({ check: vi.fn(async () => update) });
    await m.check();
    await m.restartNow();
    expect(deps.install).toHaveBeenCalledWith(3, 7);
    expect(deps.relaunch).toHaveBeenCalledTimes(1);
    expect(m.state.value).toBe('relaunching');
    expect(types().at(-1)).toBe('update_install_completed');
    await m.restartNow(); // nothing outside "ready_to_install"
    expect(deps.install).toHaveBeenCalledTimes(1);
  });

  it('a failed install offers "Try again", which forgets the update and checks at once', async () => {
    const { m, deps, reports } = machine({
      check: vi.fn(async () => update),
      install: vi.fn(async () => {
        throw 'the update cannot be installed: permission denied';
      }),
    });
    await m.check();
    await m.restartNow();
    expect(m.state.value).toBe('install_failed');
    expect(deps.relaunch).not.toHaveBeenCalled();
    reports.length = 0;
    (deps.check as ReturnType<typeof vi.fn>).mockImplementation(async () => null);
    await m.tryAgain();
    expect(reports.map((r) => [r.eventType, r.versions])).toEqual([
      ['update_check_started', {}],
      ['update_check_no_update', {}],
    ]);
  });

  it('a relaunch that fails after the install is only warned about', async () => {
    const { m } = machine({
      check: vi.fn(async () => update),
      relaunch: vi.fn(async () => {
        throw 'Failed to relaunch app';
      }),
    });
    await m.check();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await m.restartNow();
    expect(warn).toHaveBeenCalledWith('[update] invalid transition relaunching via install_failed');
    warn.mockRestore();
    expect(m.state.value).toBe('relaunching');
  });

  it('the kept versions go with events after a later reset', async () => {
    const { m, reports } = machine({
      check: vi.fn(async () => update),
      download: vi.fn(async () => {
        throw 'timed out';
      }),
    });
    await m.check();
    reports.length = 0;
    await m.check();
    expect(reports[0]).toMatchObject({ eventType: 'update_check_started', versions });
  });
});

describe('the update pill', () => {
  let container: HTMLElement;
  beforeEach(() => {
    installFake();
    container = document.createElement('div');
    document.body.appendChild(container);
  });
  afterEach(() => {
    render(null, container);
    container.remove();
  });
  const show = (props: Partial<Parameters<typeof UpdatePill>[0]>) => {
    const calls: string[] = [];
    act(() => {
      render(
        <UpdatePill
          state="idle"
          recordingShown={false}
          restartAllowed
          restartNow={() => calls.push('restart')}
          tryAgain={() => calls.push('again')}
          {...props}
        />,
        container,
      );
    });
    return calls;
  };

  it.each<[UpdateState, boolean, boolean, string | null, string | null]>([
    ['ready_to_install', false, true, UPDATE_TEXTS['update.ready.stem'], 'Restart now'],
    ['install_failed', false, true, "Update couldn't be applied automatically.", 'Try again'],
    // Where a restart could lose a session the pill says so but offers none.
    ['ready_to_install', false, false, 'Update downloaded. Restart to apply.', null],
    ['install_failed', false, false, UPDATE_TEXTS['update.failed.stem'], 'Try again'],
    ['ready_to_install', true, true, null, null],
    ['install_failed', true, true, null, null],
    ['idle', false, true, null, null],
    ['downloading', false, true, null, null],
    ['installing', false, true, null, null],
    ['signature_invalid', false, true, null, null],
  ])('%s (recording %s, restart allowed %s): %s / %s', (state, recordingShown, restartAllowed, stem, action) => {
    const calls = show({ state, recordingShown, restartAllowed });
    const pill = container.querySelector('.update-pill');
    expect(pill?.querySelector('.update-pill-stem')?.textContent ?? null).toBe(stem);
    const button = pill?.querySelector<HTMLButtonElement>('.update-pill-action') ?? null;
    expect(button?.textContent ?? null).toBe(action);
    if (pill) {
      expect(pill.getAttribute('role')).toBe('status');
      expect(pill.getAttribute('aria-live')).toBe('polite');
    }
    button?.click();
    expect(calls).toEqual(action ? [action === 'Restart now' ? 'restart' : 'again'] : []);
  });
});
