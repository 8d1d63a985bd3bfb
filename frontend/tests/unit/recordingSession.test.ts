import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLEANUP_KEY, CleanupStore } from '../../src/audio/cleanupRecord';
import { SystemAudioClient } from '../../src/audio/systemAudioClient';
import { MicrophoneClient, PRESENCE_CHECK_MS } from '../../src/mic/micClient';
import { SessionController, START_ERROR } from '../../src/session/controller';
import { CRID, legacyLive, legacyTerminal, stopTerminal } from './audioRecords';
import { installFake, settle, type FakeBridge } from './fakeBridge';
import { BUILT_IN, kept, provisional, recording, USB } from './micRecords';

const SID = 'sess-1';
let fake: FakeBridge;

beforeEach(() => {
  fake = installFake();
  for (const c of ['log_system_audio_diagnostic', 'ack_terminal', 'retire_terminal', 'request_mic_permission', 'select_mic_device']) {
    fake.answer(c, () => null);
  }
  fake.answer('check_mic_permission', () => ({ microphone: true }));
  fake.answer('list_mic_devices', () => [BUILT_IN]);
  fake.answer('start_mic_capture', () => recording(1, SID));
  fake.answer('stop_mic_capture', () => kept(`/tmp/tollivance-0/recordings/${SID}-mic-0.webm`));
  fake.answer('start_capture', () => legacyLive(1, CRID, SID));
  fake.answer('stop_capture', () => stopTerminal(legacyTerminal({ path: `/tmp/tollivance-0/${SID}-1-tab.webm` }, CRID, 1)));
  fake.answer('arm_session_limit', (a) => ({ sessionId: a.sessionId, generation: 3, phase: 'armed' }));
  fake.answer('get_session_limit_state', (a) => ({ sessionId: a.sessionId, generation: a.generation, phase: 'armed' }));
  fake.answer('disarm_session_limit', () => true);
});
afterEach(() => {
  vi.useRealTimers();
});

async function controller(stored: Record<string, string> = {}) {
  const storage = new Map<string, string>(Object.entries(stored));
  const local = {
    getItem: (k: string) => storage.get(k) ?? null,
    setItem: (k: string, v: string) => void storage.set(k, v),
    removeItem: (k: string) => void storage.delete(k),
  } as unknown as Storage;
  const systemAudio = new SystemAudioClient({ store: new CleanupStore(() => local), platform: 'macos', newId: () => CRID });
  const mic = new MicrophoneClient();
  const rec = new SessionController(systemAudio, mic);
  (rec.session as unknown as { newId: () => string }).newId = () => SID;
  void systemAudio.start();
  mic.start();
  mic.setEnabled(true);
  rec.start();
  await settle(40);
  return rec;
}

async function recordingSession() {
  const rec = await controller();
  await rec.beginRecording();
  await settle(40);
  expect(rec.screenPhase.value).toBe('recording');
  expect(rec.mic.micCaptureState.value).toBe('capturing');
  return rec;
}

describe('a session from start to its confirm form', () => {
  it('arms the limit first, starts the system audio then the microphone, and confirms once both are final', async () => {
    fake.hold('stop_mic_capture');
    const rec = await recordingSession();
    const order = fake.calls.map((c) => c.command).filter((c) => ['arm_session_limit', 'start_capture', 'start_mic_capture'].includes(c));
    expect(order).toEqual(['arm_session_limit', 'start_capture', 'start_mic_capture']);
    expect(fake.callsOf('start_mic_capture')[0].args).toMatchObject({ sessionId: SID, confirmLive: false, muted: false });

    const stopped = rec.stopRecording();
    await settle(40);
    expect(rec.warnings.value.live?.text).toBe('Recording stopped');
    // The system audio is final, the microphone not yet: still recording.
    expect(rec.session.state.value.tabResult).not.toBeNull();
    expect(rec.screenPhase.value).toBe('recording');
    fake.held('stop_mic_capture')[0].resolve(kept(`/tmp/tollivance-0/recordings/${SID}-mic-0.webm`));
    await stopped;
    await settle();
    expect(rec.screenPhase.value).toBe('confirm');
    expect(fake.callsOf('disarm_session_limit').map((c) => c.args)).toEqual([{ sessionId: SID, generation: 3 }]);
    const results = rec.results.value!;
    expect(results).toMatchObject({
      sessionId: SID,
      stopReason: 'manual',
      tab: { attempted: true, uploadablePath: `/tmp/tollivance-0/${SID}-1-tab.webm` },
      mic: {
        attempted: true,
        participation: 'participating',
        coverage: 'clean',
        uploadablePath: `/tmp/tollivance-0/recordings/${SID}-mic-0.webm`,
        outcome: { title: 'Session recorded', notice: null },
      },
    });
  });

  it('an arm that fails leaves the setup screen with its notice and starts no capture', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.answer('arm_session_limit', () => ({ sessionId: 'another', generation: 1, phase: 'armed' }));
    const rec = await controller();
    await rec.beginRecording();
    await settle();
    expect(rec.screenPhase.value).toBe('setup');
    expect(rec.startError.value).toBe(START_ERROR);
    expect(fake.callsOf('start_capture')).toHaveLength(0);
    expect(fake.callsOf('start_mic_capture')).toHaveLength(0);
    expect(errors.mock.calls[0][0]).toBe('[session-limit] arm failed:');
    errors.mockRestore();
  });

  it('the limit: a stale generation does nothing; the warning shows its chip and the limit stops the session', async () => {
    const rec = await recordingSession();
    fake.emit('session-limit-reached', { sessionId: SID, generation: 2, phase: 'limitReached' });
    await settle();
    expect(rec.session.state.value.isTerminating).toBe(false);

    fake.emit('session-limit-warning', { sessionId: SID, generation: 3, phase: 'warned' });
    await settle();
    expect(rec.warnings.value.chips).toEqual(['limit']);
    expect(rec.warnings.value.live).toEqual({ text: 'Stops automatically at 3:00:00', assertive: false });

    fake.emit('session-limit-reached', { sessionId: SID, generation: 3, phase: 'limitReached' });
    await settle(60);
    expect(rec.session.state.value.stopReason).toBe('sessionLimit');
    expect(rec.screenPhase.value).toBe('confirm');
    expect(fake.callsOf('stop_capture')).toHaveLength(1);
    expect(fake.callsOf('stop_mic_capture')).toHaveLength(1);
  });

  it('the microphone muted from the start is never started and the session confirms on the system audio alone', async () => {
    const rec = await controller();
    await rec.toggleMicMute();
    await rec.beginRecording();
    await settle(40);
    expect(fake.callsOf('start_mic_capture')).toHaveLength(0);
    await rec.stopRecording();
    await settle();
    expect(rec.screenPhase.value).toBe('confirm');
    expect(rec.results.value?.mic).toMatchObject({ attempted: false, participation: 'absent', outcome: { title: 'Session recorded' } });
  });
});

describe('the microphone while recording', () => {
  it('a disconnect shows its warning; the device coming back restarts the capture with confirmLive', async () => {
    vi.useFakeTimers();
    const rec = await recordingSession();
    fake.answer('list_mic_devices', () => []);
    await vi.advanceTimersByTimeAsync(PRESENCE_CHECK_MS);
    expect(rec.mic.micDisconnected.value).toBe(true);
    expect(rec.warnings.value.chips).toContain('mic');
    expect(rec.warnings.value.live).toEqual({
      text: 'Microphone disconnected — recording continues without mic audio',
      assertive: true,
    });
    expect(rec.session.state.value.micCoverage).toBe('degraded');
    expect(rec.micFailureMark.value).toBe(true);

    fake.answer('start_mic_capture', () => recording(2, SID));
    fake.answer('list_mic_devices', () => [BUILT_IN]);
    await vi.advanceTimersByTimeAsync(PRESENCE_CHECK_MS);
    await settle(40);
    // The old capture is stopped unregistered, then a new one confirms live audio.
    expect(fake.callsOf('stop_mic_capture').map((c) => c.args)).toEqual([{ sessionId: SID }]);
    expect(fake.callsOf('start_mic_capture').map((c) => c.args.confirmLive)).toEqual([false, true]);
    expect(rec.mic.micDisconnected.value).toBe(false);
    expect(rec.mic.micReconnected.value).toBe(false);
    expect(rec.mic.micCaptureState.value).toBe('capturing');
    expect(rec.warnings.value.chips).toEqual([]);
    // The interruption stays on the record of the session.
    expect(rec.session.state.value.micCoverage).toBe('degraded');
    expect(rec.session.state.value.micParticipation).toBe('participating');
  });

  it('a recovery start that fails gives the microphone up as retired', async () => {
    const rec = await recordingSession();
    fake.fail('start_mic_capture', 'microphone capture could not be confirmed');
    await rec.recoverMic();
    await settle();
    expect(rec.session.state.value.micParticipation).toBe('retired');
    expect(rec.session.state.value.attempted.has('mic')).toBe(false);
    // A recovery registers no failure result of its own.
    expect(rec.mic.micLastResult.value).toBeNull();
    expect(rec.warnings.value.chips).toEqual(['micUnavailable']);
  });
});

describe('starts and stops that end early', () => {
  // A record of a capture whose cleanup is unresolved: the system audio refuses
  // every start until a restart.
  const blocked = () => {
    fake.fail('reconcile_successor_cleanup', 'native cleanup is still unresolved');
    const rec = { captureRequestId: 'c-old', sessionId: 's-old', nativeEpoch: 3, invalidStopDeadline: 1, lastInvalidStop: 'x', state: 'restartRequired' };
    return { [CLEANUP_KEY]: JSON.stringify(rec) };
  };

  it.each([
    ['the system audio is refused at once', 'tab'],
    ['the microphone fails to start', 'mic'],
  ] as const)('%s: the session records the other stream and confirms with it after the stop', async (_, failing) => {
    if (failing === 'mic') fake.fail('start_mic_capture', 'microphone busy');
    const rec = await controller(failing === 'tab' ? blocked() : {});
    if (failing === 'tab') expect(rec.systemAudio.restartRequired.value).toBe(true);
    await rec.beginRecording();
    await settle(40);
    expect(rec.screenPhase.value).toBe('recording');
    expect(fake.callsOf('start_mic_capture')).toHaveLength(1);
    expect(rec.mic.micCaptureState.value).toBe(failing === 'mic' ? 'idle' : 'capturing');
    expect(rec.systemAudio.captureState.value).toBe(failing === 'tab' ? 'idle' : 'capturing');
    await rec.stopRecording();
    await settle(40);
    expect(rec.screenPhase.value).toBe('confirm');
    const r = rec.results.value!;
    expect(r.tab.uploadablePath === null).toBe(failing === 'tab');
    expect(r.mic.uploadablePath === null).toBe(failing === 'mic');
    expect(fake.callsOf('disarm_session_limit')).toHaveLength(1);
  });

  it('both streams failing at once end the session in its confirm form with the limit disarmed', async () => {
    fake.fail('start_mic_capture', 'microphone busy');
    const rec = await controller(blocked());
    await rec.beginRecording();
    await settle(40);
    expect(rec.screenPhase.value).toBe('confirm');
    expect(rec.results.value?.tab.attempted).toBe(true);
    expect(rec.results.value?.mic.attempted).toBe(true);
    expect(fake.callsOf('disarm_session_limit').map((c) => c.args)).toEqual([{ sessionId: SID, generation: 3 }]);
  });

  it('a stop while the limit is being armed returns to the setup screen, with the limit disarmed and nothing started', async () => {
    fake.hold('arm_session_limit');
    const rec = await controller();
    const started = rec.beginRecording();
    await settle();
    expect(rec.screenPhase.value).toBe('recording');
    const stopped = rec.stopRecording();
    await settle();
    expect(rec.stopping.value).toBe(true);
    fake.held('arm_session_limit')[0].resolve({ sessionId: SID, generation: 3, phase: 'armed' });
    await Promise.all([started, stopped]);
    await settle();
    expect(rec.screenPhase.value).toBe('setup');
    expect(rec.stopping.value).toBe(false);
    expect(rec.startError.value).toBeNull();
    expect(fake.callsOf('disarm_session_limit').map((c) => c.args)).toEqual([{ sessionId: SID, generation: 3 }]);
    expect(fake.callsOf('start_capture')).toHaveLength(0);
    expect(fake.callsOf('start_mic_capture')).toHaveLength(0);
    // The next press records.
    const next = rec.beginRecording();
    await settle();
    fake.held('arm_session_limit')[1].resolve({ sessionId: SID, generation: 4, phase: 'armed' });
    await next;
    await settle(40);
    expect(rec.screenPhase.value).toBe('recording');
    expect(fake.callsOf('start_capture')).toHaveLength(1);
  });

  it('a stop while an arm fails also returns to the setup screen', async () => {
    fake.hold('arm_session_limit');
    const rec = await controller();
    const started = rec.beginRecording();
    await settle();
    void rec.stopRecording();
    fake.held('arm_session_limit')[0].reject('native limit unavailable');
    await started;
    await settle();
    expect(rec.screenPhase.value).toBe('setup');
  });

  it('a malformed "recording" answer of the microphone start stops the capture by its session', async () => {
    for (const answer of [{ kind: 'recording', sessionId: 7, epoch: 1 }, { kind: 'recording', sessionId: SID, epoch: 0 }]) {
      fake.calls = [];
      fake.answer('start_mic_capture', () => answer);
      const rec = await controller();
      await rec.beginRecording();
      await settle(40);
      expect(rec.mic.micLastResult.value?.disposition?.kind).toBe('failedUnverified');
      expect(fake.callsOf('stop_mic_capture').map((c) => c.args)).toEqual([{ sessionId: SID }]);
      rec.dispose();
    }
  });
});

describe('channels and the device list around a stop', () => {
  it("a final stream's level and truth channels are closed; a late message moves no meter", async () => {
    const before = new Set(fake.openChannels());
    const rec = await recordingSession();
    const args = fake.callsOf('start_capture')[0].args as { onLevel: string; onTruth: string };
    const id = (v: string) => Number(v.split(':')[1]);
    const systemLevel = id(args.onLevel);
    const micLevel = id(fake.callsOf('start_mic_capture')[0].args.onLevel as string);
    expect(fake.openChannels()).toEqual(expect.arrayContaining([systemLevel, micLevel, id(args.onTruth)]));
    await rec.stopRecording();
    await settle(40);
    expect(rec.screenPhase.value).toBe('confirm');
    expect(fake.openChannels()).not.toContain(systemLevel);
    expect(fake.openChannels()).not.toContain(micLevel);
    fake.send(systemLevel, { stream: 'system', level: 0.9, peak: 1 });
    expect(rec.meters.systemLevel).toBe(0);

    await rec.resetToSetup();
    await settle(40);
    // Nothing of the recording stays open.
    expect(fake.openChannels().filter((c) => !before.has(c))).toEqual([]);
    await rec.beginRecording();
    await settle(40);
    fake.send(systemLevel, { stream: 'system', level: 0.9, peak: 1 });
    fake.send(micLevel, { stream: 'mic', level: 0.9, peak: 1 });
    expect(rec.meters.systemLevel).toBe(0);
    expect(rec.meters.micLevel).toBe(0);
  });

  it('the device list is usable once a stop begins, and a pick then selects the device', async () => {
    fake.hold('stop_mic_capture');
    fake.answer('list_mic_devices', () => [BUILT_IN, USB]);
    const rec = await recordingSession();
    expect(rec.pickerDisabled.value).toBe(true);
    void rec.stopRecording();
    await settle(40);
    expect(rec.screenPhase.value).toBe('recording');
    expect(rec.pickerDisabled.value).toBe(false);
    rec.pickMicDevice(USB.id);
    await settle();
    expect(fake.callsOf('select_mic_device').at(-1)?.args).toEqual({ deviceId: USB.id });
    fake.held('stop_mic_capture')[0].resolve(provisional);
    await settle();
  });
});
