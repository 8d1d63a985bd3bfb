import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CLEANUP_KEY,
  CLEANUP_RESTART_KEY,
  CleanupStore,
  ERR_NO_EPOCH,
  ERR_RESTART_TO_RESOLVE,
  type CleanupRecord,
} from '../../src/audio/cleanupRecord';
import { ERR_AWAITING_SETTLEMENT, ERR_LOCK_UNAVAILABLE, ERR_NOT_PERSISTED, SystemAudioClient } from '../../src/audio/systemAudioClient';
import { Channel } from '../../src/ipc';
import { CRID, SID, legacyLive, legacyTerminal, stale, stopTerminal } from './audioRecords';
import { installFake, settle, type FakeBridge } from './fakeBridge';

// Local storage kept in a map; `forgetful` accepts writes and keeps nothing.
class MemoryStorage {
  map = new Map<string, string>();
  forgetful = false;
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (!this.forgetful) this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

let fake: FakeBridge;
let storage: MemoryStorage;
let store: CleanupStore;
let ids: number;

beforeEach(() => {
  fake = installFake();
  fake.answer('log_system_audio_diagnostic', () => null);
  fake.answer('ack_terminal', () => null);
  fake.answer('retire_terminal', () => null);
  fake.answer('retire_invalid_terminal_delivery', () => null);
  storage = new MemoryStorage();
  store = new CleanupStore(() => storage as unknown as Storage);
  ids = 0;
});
afterEach(() => {
  vi.useRealTimers();
});

// A client whose capture request identifiers are c-1, c-2, ...
async function client(s = store) {
  const c = new SystemAudioClient({ store: s, platform: 'macos', newId: () => `c-${++ids}` });
  void c.start();
  await settle();
  return c;
}

const diagnostics = () => fake.callsOf('log_system_audio_diagnostic').map((c) => c.args.event as Record<string, unknown>);
const diagnosticsOf = (name: string) => diagnostics().filter((e) => e.event === name);
const truthChannel = (i = 0) => Number(String(fake.callsOf('start_capture')[i].args.onTruth).split(':')[1]);
const sendTruth = async (message: unknown, i = 0) => {
  fake.send(truthChannel(i), message);
  await settle();
};
const start = async (c: SystemAudioClient, sessionId = SID) => {
  c.startCapture(sessionId, new Channel());
  await settle();
};
const storedRecord = () => JSON.parse(storage.getItem(CLEANUP_KEY) ?? 'null') as CleanupRecord | null;
const record = (over: Partial<CleanupRecord> = {}): CleanupRecord => ({
  captureRequestId: 'c-old',
  sessionId: 's-old',
  nativeEpoch: 3,
  invalidStopDeadline: 1_700_000_000_000,
  lastInvalidStop: 'stop became stale: noMatch',
  state: 'restartRequired',
  ...over,
});

describe('a capture from start to retirement', () => {
  it('starts, hears its first packet, stops, acknowledges once and retires', async () => {
    fake.answer('start_capture', () => legacyLive(5));
    fake.hold('stop_capture');
    const c = await client();
    await start(c);
    expect(fake.callsOf('start_capture')[0].args).toMatchObject({ captureRequestId: CRID, sessionId: SID });
    expect(c.captureState.value).toBe('capturing');
    expect(diagnosticsOf('start_invoke_decode')).toEqual([
      { event: 'start_invoke_decode', captureRequestId: CRID, outcome: 'recording' },
    ]);

    await sendTruth({ kind: 'firstPacket', captureRequestId: CRID, epoch: 5, platform: 'macos', silent: false });
    expect(c.systemFirstPacketObserved.value).toBe(true);
    expect(c.systemTruth.value).toMatchObject({ epoch: 5, admission: 'legacyLive', firstPacket: { silent: false } });

    const stopped = c.stopCapture();
    await settle();
    expect(c.captureState.value).toBe('stopping');
    expect(fake.held('stop_capture')[0].args).toEqual({ args: { captureRequestId: CRID, epoch: 5 } });
    // The truth terminal and the stop's answer carry the same record.
    const terminal = legacyTerminal({}, CRID, 5);
    await sendTruth(stopTerminal(terminal));
    fake.held('stop_capture')[0].resolve(stopTerminal(terminal));
    await stopped;
    await settle();

    expect(c.captureState.value).toBe('idle');
    expect(c.lastResult.value).toMatchObject({ kind: 'validated', result: { kind: 'legacyUnverified' } });
    expect(c.systemTruth.value).toMatchObject({
      admission: 'legacyLive',
      terminal: { terminalId: `terminal:${CRID}:5`, disposition: 'legacyUnverified', lossReason: null },
    });
    const ack = { captureRequestId: CRID, epoch: 5, terminalId: `terminal:${CRID}:5`, sessionId: SID };
    expect(fake.callsOf('ack_terminal').map((x) => x.args)).toEqual([ack]);
    expect(fake.callsOf('retire_terminal')).toHaveLength(0);

    expect(await c.retireSessionTerminal()).toBe(true);
    expect(fake.callsOf('retire_terminal').map((x) => x.args)).toEqual([ack]);
    c.reset();
    await settle();
    expect(fake.callsOf('stop_capture')).toHaveLength(1);
    expect(c.lastResult.value).toBeNull();
  });

  it('binds the epoch of a late admission and stops with it when the stop came first', async () => {
    fake.hold('start_capture');
    fake.answer('stop_capture', () => stale('noMatch'));
    const c = await client();
    await start(c);
    const stopped = c.stopCapture();
    await settle();
    // Nothing is known of the capture yet: the stop waits for the start.
    expect(fake.callsOf('stop_capture')).toHaveLength(1);
    expect(c.captureState.value).toBe('stopping');
    fake.answer('stop_capture', () => stopTerminal(legacyTerminal({}, CRID, 9)));
    fake.held('start_capture')[0].resolve(legacyLive(9));
    await stopped;
    expect(fake.callsOf('stop_capture').at(-1)!.args).toEqual({ args: { captureRequestId: CRID, epoch: 9 } });
    expect(diagnosticsOf('start_invoke_decode')[0].outcome).toBe('recording');
    expect(c.lastResult.value?.kind).toBe('validated');
  });

  it('refuses a second start while the first has no result', async () => {
    fake.hold('start_capture');
    const c = await client();
    await start(c);
    await start(c);
    expect(c.error.value).toBe(ERR_AWAITING_SETTLEMENT);
    expect(fake.callsOf('start_capture')).toHaveLength(1);
  });
});

describe('answers that cannot be trusted', () => {
  it('turns a terminal that fails its checks into a local record, retired as invalid once, never acknowledged', async () => {
    fake.answer('start_capture', () => legacyLive(2));
    fake.answer('stop_capture', () => stopTerminal({ ...legacyTerminal({}, CRID, 2), bytesWritten: 5 }));
    const c = await client();
    await start(c);
    await c.stopCapture();
    await sendTruth(stopTerminal({ ...legacyTerminal({}, CRID, 2), bytesWritten: 5 }));
    expect(c.lastResult.value).toMatchObject({
      kind: 'localFailedUnverified',
      result: { terminalId: `local-fu:v1:${CRID}`, detail: 'native terminal failed its disposition predicate' },
    });
    expect(fake.callsOf('retire_invalid_terminal_delivery').map((x) => x.args)).toEqual([{ captureRequestId: CRID, sessionId: SID }]);
    expect(fake.callsOf('ack_terminal')).toHaveLength(0);
  });

  it('a terminal of another epoch on the truth channel makes the attempt cleanup-only and stops it', async () => {
    fake.answer('start_capture', () => legacyLive(2));
    fake.answer('stop_capture', () => stopTerminal(legacyTerminal({}, CRID, 2)));
    const c = await client();
    await start(c);
    await sendTruth(stopTerminal(legacyTerminal({}, CRID, 3)));
    await settle();
    expect(c.error.value).toBe('truth terminal could not be confirmed');
    expect(c.lastResult.value?.result).toMatchObject({ detail: 'truth terminal did not match the retained epoch' });
    // The real terminal still comes back, is acknowledged and, the attempt
    // being cleanup-only, retired at once.
    expect(fake.callsOf('stop_capture')[0].args).toEqual({ args: { captureRequestId: CRID, epoch: 2 } });
    expect(fake.callsOf('ack_terminal')).toHaveLength(1);
    expect(fake.callsOf('retire_terminal')).toHaveLength(1);
  });

  it('a stop answer with a terminal of another epoch is an invalid stop response', async () => {
    fake.answer('start_capture', () => legacyLive(2));
    fake.answer('stop_capture', () => stopTerminal(legacyTerminal({}, CRID, 3)));
    const c = await client();
    await start(c);
    await c.stopCapture();
    expect(c.error.value).toBe('invalid stop response');
    expect(c.lastResult.value?.result).toMatchObject({ detail: 'invalid stop response' });
    expect(fake.callsOf('ack_terminal')).toHaveLength(0);
  });

  it('drops a late start answer and truth messages of an abandoned attempt by their tokens', async () => {
    fake.hold('start_capture');
    // Until it knows the epoch, the native side knows nothing of the capture.
    fake.answer('stop_capture', (a) =>
      (a.args as { epoch: number | null }).epoch === null ? stale('noMatch', null, 'c-1') : stopTerminal(legacyTerminal({}, 'c-1', 4)),
    );
    const c = await client();
    await start(c);
    c.reset();
    await start(c);
    fake.held('start_capture')[1].resolve(legacyLive(5, 'c-2'));
    await settle();
    expect(c.captureState.value).toBe('capturing');
    // The first attempt's admission arrives late: it is only cleaned up.
    fake.held('start_capture')[0].resolve(legacyLive(4, 'c-1'));
    await settle();
    await sendTruth({ kind: 'lost', captureRequestId: 'c-1', epoch: 4, platform: 'macos', reason: 'unknown' }, 0);
    await sendTruth({ kind: 'firstPacket', captureRequestId: 'c-1', epoch: 4, platform: 'macos', silent: true }, 1);
    expect(fake.callsOf('stop_capture').map((x) => x.args)).toEqual([
      { args: { captureRequestId: 'c-1', epoch: null } },
      { args: { captureRequestId: 'c-1', epoch: 4 } },
    ]);
    expect(fake.callsOf('retire_terminal').map((x) => x.args.captureRequestId)).toEqual(['c-1']);
    expect(c.captureState.value).toBe('capturing');
    expect(c.lastResult.value).toBeNull();
    expect(c.systemFirstPacketObserved.value).toBe(false);
    expect(c.systemTruth.value).toMatchObject({ captureRequestId: 'c-2', epoch: 5, loss: null, terminal: null });
  });

  it.each([
    ['failed', () => fake.fail('start_capture', "failed to exclusively create artifact '/tmp/x': File exists"), 0, 'error'],
    ['was rejected', () => fake.answer('start_capture', () => ({ kind: 'rejected', captureRequestId: CRID, reason: 'busy', restartRequired: false })), 0, 'rejected'],
    // The native side may hold a capture it answered for in a way that cannot be read.
    ['answered what cannot be read', () => fake.answer('start_capture', () => ({ kind: 'live' })), 1, 'invalid'],
  ])('a reset after a start that %s sends %d stops', async (_, answer, stops, outcome) => {
    answer();
    fake.answer('stop_capture', () => stale('retired'));
    const c = await client();
    await start(c);
    expect(c.lastResult.value?.kind).toBe('localFailedUnverified');
    const reported = diagnostics().find((e) => String(e.event).startsWith('start_invoke_'))!;
    expect(reported.event === 'start_invoke_error' ? 'error' : reported.outcome).toBe(outcome);
    c.reset();
    await settle();
    expect(fake.callsOf('stop_capture')).toHaveLength(stops);
    expect(c.restartRequired.value).toBe(false);
  });
});

describe('stops that cannot be confirmed', () => {
  it('retries every 50 ms and writes the cleanup record at the first answer 3,000 ms after the first', async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    fake.answer('start_capture', () => legacyLive(6));
    fake.answer('stop_capture', () => stale('noMatch', 6));
    const c = await client();
    await start(c);
    c.reset(); // cleanup-only from here on: nobody waits for its audio
    await settle();
    expect(fake.callsOf('stop_capture')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(49);
    expect(fake.callsOf('stop_capture')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf('stop_capture')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2950 - 50);
    expect(fake.callsOf('stop_capture')).toHaveLength(60);
    expect(storedRecord()).toBeNull();
    await vi.advanceTimersByTimeAsync(50);
    expect(fake.callsOf('stop_capture')).toHaveLength(61);
    expect(storedRecord()).toEqual({
      captureRequestId: CRID,
      sessionId: SID,
      nativeEpoch: 6,
      invalidStopDeadline: 1_003_000,
      lastInvalidStop: 'stop became stale: noMatch',
      state: 'restartRequired',
    });
    expect(c.restartRequired.value).toBe(true);
    expect(c.error.value).toBe(ERR_RESTART_TO_RESOLVE);
    await vi.advanceTimersByTimeAsync(500);
    expect(fake.callsOf('stop_capture')).toHaveLength(61);
    // Every start of this page is now refused.
    await start(c);
    expect(fake.callsOf('start_capture')).toHaveLength(1);
    expect(diagnosticsOf('start_blocked_frontend')).toEqual([
      { event: 'start_blocked_frontend', captureRequestId: 'c-2', reason: 'restart_required' },
    ]);
    expect(c.lastResult.value?.result).toMatchObject({ detail: 'restart required while native cleanup remains unresolved' });
  });

  it('keeps the record in memory when storage does not keep it, and says so', async () => {
    storage.forgetful = true;
    fake.answer('start_capture', () => legacyLive(6));
    fake.answer('stop_capture', () => stale('restartRequired', 6));
    const c = await client();
    await start(c);
    await c.stopCapture();
    expect(c.error.value).toBe(ERR_NOT_PERSISTED);
    expect(c.restartRequired.value).toBe(true);
    expect(c.lastResult.value?.result).toMatchObject({ detail: 'native requested restart-required cleanup' });
    expect(store.persistence).toBe('memoryOnly');
    // A second client of the same page sees the record kept in memory.
    const second = await client();
    expect(second.restartRequired.value).toBe(true);
    expect(diagnosticsOf('cleanup_record_loaded').map((e) => e.status)).toEqual(['none', 'valid_epoch']);
  });

  it('an unavailable process lock blocks starts without a record', async () => {
    fake.answer('start_capture', () => ({
      kind: 'rejected',
      captureRequestId: CRID,
      reason: 'processLockUnavailable',
      restartRequired: true,
    }));
    const c = await client();
    await start(c);
    expect(c.error.value).toBe(ERR_LOCK_UNAVAILABLE);
    expect(c.restartRequired.value).toBe(true);
    expect(c.lastResult.value?.result).toMatchObject({ detail: 'native process lifetime lock is unavailable' });
    expect(storage.getItem(CLEANUP_KEY)).toBeNull();
  });
});

describe('the cleanup record after a restart', () => {
  it('reconciles a stored record; "retired" clears it and the next start proceeds', async () => {
    storage.setItem(CLEANUP_KEY, JSON.stringify(record()));
    fake.hold('reconcile_successor_cleanup');
    const c = await client();
    expect(c.restartRequired.value).toBe(true);
    expect(fake.held('reconcile_successor_cleanup')[0].args).toEqual({
      args: { captureRequestId: 'c-old', sessionId: 's-old', epoch: 3 },
    });
    fake.held('reconcile_successor_cleanup')[0].resolve({
      kind: 'retired',
      captureRequestId: 'c-old',
      sessionId: 's-old',
      epoch: 3,
    });
    await settle();
    expect(diagnostics().map((e) => [e.event, e.status ?? e.outcome ?? e.epoch])).toEqual([
      ['cleanup_record_loaded', 'valid_epoch'],
      ['successor_reconcile_requested', 3],
      ['successor_reconcile_result', 'retired'],
      ['cleanup_record_clear_result', 'cleared'],
    ]);
    expect(storage.getItem(CLEANUP_KEY)).toBeNull();
    expect(c.restartRequired.value).toBe(false);
    fake.answer('start_capture', () => legacyLive(1, 'c-1'));
    await start(c);
    expect(c.captureState.value).toBe('capturing');
  });

  it.each([
    ['ambiguous', { kind: 'ambiguous', captureRequestId: 'c-old', sessionId: 's-old', epoch: 3, detail: 'predecessor process lifetime lock remains held' }, 'predecessor process lifetime lock remains held'],
    ['invalid', { kind: 'retired', captureRequestId: 'c-old', sessionId: 's-old', epoch: 4 }, 'System-audio cleanup reconciliation was invalid. Restart Tollivance.'],
  ])('an %s reconcile leaves the record and the client blocked', async (outcome, answer, error) => {
    storage.setItem(CLEANUP_KEY, JSON.stringify(record()));
    fake.answer('reconcile_successor_cleanup', () => answer);
    const c = await client();
    expect(diagnosticsOf('successor_reconcile_result')[0].outcome).toBe(outcome);
    expect(c.error.value).toBe(error);
    expect(c.restartRequired.value).toBe(true);
    expect(storedRecord()).toEqual(record());
  });

  it('a malformed stored text blocks every start of the page', async () => {
    storage.setItem(CLEANUP_KEY, '{"captureRequestId":"c-old"}');
    fake.answer('start_capture', () => legacyLive(1));
    const c = await client();
    expect(diagnosticsOf('cleanup_record_loaded')[0].status).toBe('malformed');
    expect(c.restartRequired.value).toBe(true);
    expect(c.cleanupPersistenceFailed).toBe(true);
    await start(c);
    expect(fake.callsOf('start_capture')).toHaveLength(0);
    expect(diagnosticsOf('start_blocked_frontend')).toHaveLength(1);
    expect(fake.callsOf('reconcile_successor_cleanup')).toHaveLength(0);
  });
});

// No reconcile can clear these records; once the user has restarted past one,
// the next start disposes of it.
describe('records that no reconcile can clear', () => {
  async function restartPast(c: SystemAudioClient) {
    fake.hold('restart_app');
    void c.restartApp();
    await settle();
    // The process ends here; the next one gets a fresh page.
    return new CleanupStore(() => storage as unknown as Storage);
  }

  it('a record without epoch: its session files are removed after the restart, then it is cleared', async () => {
    storage.setItem(CLEANUP_KEY, JSON.stringify(record({ nativeEpoch: null })));
    fake.answer('delete_session_files', () => null);
    const before = await client();
    expect(before.error.value).toBe(ERR_NO_EPOCH);
    expect(fake.callsOf('delete_session_files')).toHaveLength(0);
    const nextPage = await restartPast(before);
    expect(storage.getItem(CLEANUP_RESTART_KEY)).toBe(JSON.stringify(record({ nativeEpoch: null })));

    const after = await client(nextPage);
    expect(fake.callsOf('delete_session_files').map((x) => x.args)).toEqual([{ sessionId: 's-old' }]);
    expect(storage.getItem(CLEANUP_KEY)).toBeNull();
    expect(storage.getItem(CLEANUP_RESTART_KEY)).toBeNull();
    expect(after.restartRequired.value).toBe(false);
    expect(after.error.value).toBeNull();
    expect(diagnosticsOf('cleanup_record_clear_result').at(-1)).toEqual({
      event: 'cleanup_record_clear_result',
      captureRequestId: 'c-old',
      outcome: 'cleared',
    });
  });

  it('stays blocked while the session files cannot be removed', async () => {
    storage.setItem(CLEANUP_KEY, JSON.stringify(record({ nativeEpoch: null })));
    fake.fail('delete_session_files', 'Session artifact remains after cleanup: /tmp/x');
    const nextPage = await restartPast(await client());
    const after = await client(nextPage);
    expect(after.restartRequired.value).toBe(true);
    expect(storage.getItem(CLEANUP_KEY)).not.toBeNull();
    expect(diagnosticsOf('cleanup_record_clear_result').at(-1)!.outcome).toBe('failed');
  });

  it.each([
    ['without a session', '{"lastInvalidStop":3}', false],
    ['with a session', '{"sessionId":"s-old","captureRequestId":"c-old","nativeEpoch":"x"}', true],
    ['that is no JSON', '{{', false],
  ])('a malformed record %s is dropped after the restart', async (_, text, deletes) => {
    storage.setItem(CLEANUP_KEY, text);
    fake.answer('delete_session_files', () => null);
    const before = await client();
    expect(before.restartRequired.value).toBe(true);
    const after = await client(await restartPast(before));
    expect(fake.callsOf('delete_session_files').length).toBe(deletes ? 1 : 0);
    expect(storage.getItem(CLEANUP_KEY)).toBeNull();
    expect(after.restartRequired.value).toBe(false);
    expect(diagnosticsOf('cleanup_record_clear_result').at(-1)!.outcome).toBe('cleared');
  });

  it('a failed restart leaves no mark behind', async () => {
    storage.setItem(CLEANUP_KEY, '{{');
    fake.fail('restart_app', 'Failed to relaunch app: no such file');
    const c = await client();
    await c.restartApp();
    expect(c.error.value).toBe('Failed to relaunch app: no such file');
    expect(c.restartInProgress.value).toBe(false);
    expect(storage.getItem(CLEANUP_RESTART_KEY)).toBeNull();
  });
});

describe('permission', () => {
  it('reads the permission when enabled and again at every window focus', async () => {
    let granted = false;
    fake.answer('check_permission', () => ({ screen_recording: granted, was_previously_granted: false }));
    const c = await client();
    fake.emit('window-focus-changed', true);
    await settle();
    expect(fake.callsOf('check_permission')).toHaveLength(0);
    expect(c.permissionLoading.value).toBe(true);
    c.setEnabled(true);
    await settle();
    expect(c.permissionLoading.value).toBe(false);
    expect(c.permission.value?.screen_recording).toBe(false);
    granted = true;
    fake.emit('window-focus-changed', false);
    await settle();
    expect(fake.callsOf('check_permission')).toHaveLength(1);
    fake.emit('window-focus-changed', true);
    await settle();
    expect(c.permission.value?.screen_recording).toBe(true);
    // A failed focus check keeps the last status.
    fake.fail('check_permission', 'poisoned lock: another task failed inside');
    fake.emit('window-focus-changed', true);
    await settle();
    expect(c.permission.value?.screen_recording).toBe(true);
  });

  it.each([
    ['failed', () => fake.fail('check_permission', 'poisoned lock: another task failed inside')],
    ['answered another shape', () => fake.answer('check_permission', () => ({ screen_recording: 'yes', was_previously_granted: false }))],
  ])('a first check that %s ends the loading without a status', async (_, answer) => {
    answer();
    const c = await client();
    c.setEnabled(true);
    await settle();
    expect(c.permissionLoading.value).toBe(false);
    expect(c.permission.value).toBeNull();
  });
});
