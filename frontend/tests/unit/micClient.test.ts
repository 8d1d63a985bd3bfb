import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ERR_NOT_FINALIZED, MicrophoneClient, PRESENCE_CHECK_MS, RESOLUTION_POLLS } from '../../src/mic/micClient';
import { Channel } from '../../src/ipc';
import { installFake, settle, type FakeBridge } from './fakeBridge';
import { BUILT_IN, kept, provisional, recording, USB } from './micRecords';

const stoppedBeforeStart = { ...provisional, disposition: { kind: 'stoppedBeforeStart' } };

let fake: FakeBridge;
beforeEach(() => {
  fake = installFake();
  fake.answer('request_mic_permission', () => null);
  fake.answer('check_mic_permission', () => ({ microphone: true }));
  fake.answer('list_mic_devices', () => [BUILT_IN, USB]);
  fake.answer('select_mic_device', () => null);
  fake.answer('start_mic_capture', () => recording(1));
  fake.answer('set_mic_capture_muted', () => null);
  fake.answer('stop_mic_capture', () => kept());
});
afterEach(() => {
  vi.useRealTimers();
});

async function client() {
  const c = new MicrophoneClient();
  c.setEnabled(true);
  await settle();
  return c;
}

async function capturing(c: MicrophoneClient, sessionId = 's-1') {
  const outcome = await c.startMicCapture(sessionId, new Channel());
  expect(outcome).toBe('started');
  expect(c.micCaptureState.value).toBe('capturing');
}

// Settles every held call of `command`, oldest first, until none is left.
async function drain(command: string, value: unknown = null) {
  let done = 0;
  while (fake.held(command).length > done) {
    fake.held(command)[done++].resolve(value);
    await settle();
  }
}

describe('the mute chain', () => {
  it.each([
    [[true, false]],
    [[true, false, true]],
    [[true, true, false]],
    [[false, true, false, true]],
  ])('intents %j end in the last one asked for, one native change at a time', async (intents) => {
    const c = await client();
    await capturing(c);
    fake.hold('set_mic_capture_muted');
    const outcomes = intents.map((m) => c.setMicCaptureMuted(m));
    await settle();
    // The chain never has two changes in flight.
    expect(fake.held('set_mic_capture_muted').length).toBeLessThanOrEqual(1);
    await drain('set_mic_capture_muted');
    const results = await Promise.all(outcomes);
    const last = intents.at(-1)!;
    const sent = fake.callsOf('set_mic_capture_muted').map((x) => x.args.muted);
    // The capture started unmuted; whatever was sent ends in the last intent.
    expect(sent.length === 0 ? false : sent.at(-1)).toBe(last);
    expect(results.at(-1)).toBe('applied');
    expect(results.slice(0, -1).every((r) => r === 'superseded')).toBe(true);
    for (const args of fake.callsOf('set_mic_capture_muted').map((x) => x.args)) {
      expect(args).toMatchObject({ sessionId: 's-1', epoch: 1 });
    }
  });

  it('a mute intent set while the start runs is applied before the capture counts as capturing', async () => {
    const c = await client();
    fake.hold('start_mic_capture');
    const started = c.startMicCapture('s-1', new Channel());
    await settle();
    const muted = c.setMicCaptureMuted(true);
    fake.held('start_mic_capture')[0].resolve(recording(2));
    expect(await started).toBe('started');
    expect(await muted).toBe('applied');
    expect(fake.callsOf('start_mic_capture')[0].args.muted).toBe(false);
    expect(fake.callsOf('set_mic_capture_muted').map((x) => x.args)).toEqual([{ sessionId: 's-1', epoch: 2, muted: true }]);
  });

  it('a failed mute change stops the capture; when that stop fails too the capture stays', async () => {
    const c = await client();
    await capturing(c);
    fake.fail('set_mic_capture_muted', 'mute control failed');
    expect(await c.setMicCaptureMuted(true)).toBe('failedStopped');
    expect(c.micControlFailure.value).toEqual({ muting: true, retired: true });
    expect(c.micCaptureState.value).toBe('idle');
    expect(c.micError.value).toBe('The microphone couldn’t be muted or unmuted, so it was turned off.');

    c.resetMicSession();
    await capturing(c);
    fake.fail('stop_mic_capture', 'stop failed');
    expect(await c.setMicCaptureMuted(true)).toBe('failedUnknown');
    expect(c.micControlFailure.value).toEqual({ muting: true, retired: false });
    expect(c.micCaptureState.value).toBe('capturing');
  });
});

describe('late answers', () => {
  it('a start answered after the session moved on is stopped and changes nothing', async () => {
    const c = await client();
    fake.hold('start_mic_capture');
    const started = c.startMicCapture('s-old', new Channel());
    await settle();
    c.resetMicSession();
    fake.held('start_mic_capture')[0].resolve(recording(4, 's-old'));
    expect(await started).toBe('failed');
    expect(fake.callsOf('stop_mic_capture').map((x) => x.args)).toEqual([{ sessionId: 's-old', epoch: 4 }]);
    expect(c.micCaptureState.value).toBe('idle');
    expect(c.micLastResult.value).toBeNull();
  });

  it("a stop's answer for an earlier session does not become this session's result", async () => {
    const c = await client();
    await capturing(c, 's-old');
    fake.hold('stop_mic_capture');
    const stopped = c.stopMicCapture();
    await settle();
    c.resetMicSession();
    await capturing(c, 's-new');
    fake.held('stop_mic_capture')[0].resolve(kept());
    await stopped;
    expect(c.micLastResult.value).toBeNull();
    expect(c.micCaptureState.value).toBe('capturing');
  });
});

describe('stop and resolution', () => {
  it('polls the resolution 20 times, 300 ms apart, then gives a local timed-out result', async () => {
    const c = await client();
    await capturing(c);
    vi.useFakeTimers();
    fake.answer('stop_mic_capture', () => provisional);
    fake.answer('get_mic_capture_resolution', () => provisional);
    const stopped = c.stopMicCapture();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.micCaptureState.value).toBe('resolving');
    expect(c.micResolutionPendingSessionId.value).toBe('s-1');
    await vi.advanceTimersByTimeAsync(299);
    expect(fake.callsOf('get_mic_capture_resolution')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf('get_mic_capture_resolution')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(300 * (RESOLUTION_POLLS - 1));
    await stopped;
    expect(fake.callsOf('get_mic_capture_resolution')).toHaveLength(RESOLUTION_POLLS);
    expect(c.micLastResult.value).toEqual({
      path: null,
      duration_secs: 0,
      bytes_written: 0,
      error: ERR_NOT_FINALIZED,
      disposition: { kind: 'failedUnverified', detail: 'resolution timed out', retention: null },
    });
    // The confirm form keeps asking for this session.
    expect(c.micResolutionPendingSessionId.value).toBe('s-1');
    expect(c.micError.value).toBe(ERR_NOT_FINALIZED);
    await vi.advanceTimersByTimeAsync(3000);
    expect(fake.callsOf('get_mic_capture_resolution')).toHaveLength(RESOLUTION_POLLS);
  });

  it('a resolution that turns final while polling ends the stop with it', async () => {
    const c = await client();
    await capturing(c);
    vi.useFakeTimers();
    fake.answer('stop_mic_capture', () => provisional);
    let polls = 0;
    fake.answer('get_mic_capture_resolution', () => (++polls < 3 ? provisional : kept()));
    const stopped = c.stopMicCapture();
    await vi.advanceTimersByTimeAsync(300 * 3);
    await stopped;
    expect(polls).toBe(3);
    expect(c.micLastResult.value?.disposition?.kind).toBe('kept');
    expect(c.micResolutionPendingSessionId.value).toBeNull();
    expect(c.micCaptureState.value).toBe('idle');
  });

  it('a stop before the start answered stops the capture that the start then reports', async () => {
    const c = await client();
    fake.hold('start_mic_capture');
    const started = c.startMicCapture('s-1', new Channel());
    await settle();
    fake.answer('stop_mic_capture', () => stoppedBeforeStart);
    await c.stopMicCapture();
    expect(fake.callsOf('stop_mic_capture').map((x) => x.args)).toEqual([{ sessionId: 's-1' }]);
    expect(c.micLastResult.value?.disposition?.kind).toBe('stoppedBeforeStart');

    fake.held('start_mic_capture')[0].resolve(recording(7));
    expect(await started).toBe('failed');
    expect(fake.callsOf('stop_mic_capture').map((x) => x.args)).toEqual([{ sessionId: 's-1' }, { sessionId: 's-1', epoch: 7 }]);
    expect(c.micCaptureState.value).toBe('idle');
    expect(c.micLastResult.value?.disposition?.kind).toBe('stoppedBeforeStart');
  });
});

describe('devices', () => {
  it.each([
    ['the default device', null, ''],
    ['a picked device', USB.id, USB.id],
    ['a picked device that is the default', BUILT_IN.id, ''],
  ])('a start with %s selects it with deviceId %j', async (_, pick, sent) => {
    const c = await client();
    expect(c.selectedMicId.value).toBe(BUILT_IN.id);
    if (pick !== null) {
      expect(await c.selectMicDevice(pick)).toBe(true);
      // A pick in the picker always sends the device's id.
      expect(fake.callsOf('select_mic_device').at(-1)!.args).toEqual({ deviceId: pick });
    }
    await capturing(c);
    expect(fake.callsOf('select_mic_device').at(-1)!.args).toEqual({ deviceId: sent });
    expect(c.selectedMicId.value).toBe(pick ?? BUILT_IN.id);
  });

  it('a selected device that is gone falls back to the default; no device at all fails the start', async () => {
    const c = await client();
    await c.selectMicDevice(USB.id);
    fake.answer('list_mic_devices', () => [BUILT_IN]);
    await capturing(c);
    expect(c.selectedMicId.value).toBe(BUILT_IN.id);
    c.resetMicSession();
    fake.answer('list_mic_devices', () => []);
    expect(await c.startMicCapture('s-2', new Channel())).toBe('failed');
    expect(c.micError.value).toBe('Microphone unavailable — reconnect or choose a device.');
    expect(c.micLastResult.value?.disposition).toEqual({ kind: 'failedUnverified', detail: 'device unavailable', retention: null });
    expect(fake.callsOf('start_mic_capture')).toHaveLength(1);
  });

  it.each([
    [{ kind: 'refused', reason: 'recorderRestartRequired' }, 'Restart Tollivance to record microphone audio.', 'refused'],
    [{ kind: 'refused', reason: 'constructionBusy' }, 'The microphone is busy — try again in a moment.', 'refused'],
    [{ kind: 'failedUnverified', detail: 'x' }, 'The microphone could not start recording.', 'failedUnverified'],
    [{ kind: 'superseded' }, null, 'superseded'],
  ])('a start answered %j fails with %j', async (answer, text, detail) => {
    const c = await client();
    fake.answer('start_mic_capture', () => answer);
    expect(await c.startMicCapture('s-1', new Channel())).toBe('failed');
    expect(c.micError.value).toBe(text);
    expect(c.micLastResult.value).toEqual({
      path: null,
      duration_secs: 0,
      bytes_written: 0,
      error: text ?? detail,
      disposition: { kind: 'failedUnverified', detail, retention: null },
    });
  });
});

describe('presence', () => {
  it('checks the device every 2 s while capturing or disconnected, and keeps no timer while idle', async () => {
    vi.useFakeTimers();
    const c = await client();
    c.start();
    await vi.advanceTimersByTimeAsync(0);
    const lists = () => fake.callsOf('list_mic_devices').length;
    // Idle: nothing is due, so nothing may wake the page.
    expect(vi.getTimerCount()).toBe(0);
    let before = lists();
    await vi.advanceTimersByTimeAsync(5 * PRESENCE_CHECK_MS);
    expect(lists()).toBe(before);

    await capturing(c);
    before = lists();
    await vi.advanceTimersByTimeAsync(PRESENCE_CHECK_MS - 1);
    expect(lists()).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(lists()).toBe(before + 1);

    // The device goes: the checks go on while disconnected, at the same pace.
    fake.answer('list_mic_devices', () => [USB]);
    await vi.advanceTimersByTimeAsync(PRESENCE_CHECK_MS);
    expect(c.micDisconnected.value).toBe(true);
    c.resetMicSession();
    await vi.advanceTimersByTimeAsync(0);
    expect(c.micDisconnected.value).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    before = lists();
    await vi.advanceTimersByTimeAsync(5 * PRESENCE_CHECK_MS);
    expect(lists()).toBe(before);
    await c.dispose();
  });
});
