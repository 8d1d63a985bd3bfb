// The microphone step of the priming, the setup screen with its microphone
// control and the recording screen of the built page in Chromium, with the
// fake native side playing the microphone, the system audio and the limit.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';

const ada = { id: 'u1', name: 'Ada Lovelace', email: 'ada@example.com', image: null };
const BUILT_IN = { id: 'alsa_input.builtin', name: 'Built-in Microphone', is_default: true };
const USB = { id: 'alsa_input.usb', name: 'USB Microphone', is_default: false };
let app;
let micGranted = false;

before(async () => {
  app = await openApp();
  const n = app.native;
  n.answer('check_auth_status', () => ({ authenticated: true, user: ada }));
  n.answer('log_system_audio_diagnostic', () => null);
  n.answer('check_permission', () => ({ screen_recording: true, was_previously_granted: false }));
  n.answer('check_mic_permission', () => ({ microphone: micGranted }));
  n.answer('request_mic_permission', () => null);
  n.answer('open_mic_settings', () => null);
  n.answer('list_mic_devices', () => [USB, BUILT_IN]);
  n.answer('select_mic_device', () => null);
  n.answer('start_mic_monitor', () => null);
  n.answer('stop_mic_monitor', () => null);
});
after(async () => {
  await app?.close();
});

const heading = (name) => app.page.getByRole('heading', { name, exact: true });
const button = (name) => app.page.getByRole('button', { name, exact: true });
const focusWindow = () => app.emit('window-focus-changed', true);
const channelOf = (call) => Number(String(call.args.onLevel).split(':')[1]);
const sendLevel = (id, level) =>
  app.page.evaluate(([i, l]) => window.__tvFakeSend(i, { stream: 'mic', level: l, peak: l * 1.4 }), [id, level]);
const opacity = (css) => app.page.locator(css).evaluate((e) => Number(e.style.opacity));

// Level messages every animation frame for a while, as the native side sends them.
async function feed(ids, level, frames = 30) {
  for (let i = 0; i < frames; i++) {
    for (const id of ids) await sendLevel(id, level);
    await app.frames();
  }
}

test('priming step 2: its recovery state, then the move on once the microphone is granted', async () => {
  app.native.store.set('primingAwaitingScreenGrant', true);
  await app.page.goto(app.url);
  await heading('Hearing you').waitFor();
  await app.page.getByText('Step 2 of 2', { exact: true }).waitFor();
  await app.shot('priming-step2-request');
  await button('Allow microphone').click();
  // The sound server does not answer: the read right after the request says no.
  await button('Open Sound Settings').waitFor();
  await app.page
    .getByText('Tollivance couldn’t reach your microphone: your sound server didn’t answer. Make sure it is running, and this will continue.')
    .waitFor();
  assert.equal(app.native.callsOf('request_mic_permission').length, 1);
  await app.shot('priming-step2-recovery');
  await button('Open Sound Settings').click();
  assert.equal(app.native.callsOf('open_mic_settings').length, 1);

  micGranted = true;
  await focusWindow();
  await heading("You're all set").waitFor();
  await app.shot('priming-all-set');
  await button('Start using Tollivance').click();
  await button('Start recording').waitFor();
  assert.equal(app.native.store.get('permissionsPrimed'), true);
  assert.deepEqual(app.errors, []);
});

test('setup: the banner without the microphone, then the control with its rings and its device list', async () => {
  micGranted = false;
  await app.page.reload();
  await app.page.getByText('Microphone access needed', { exact: true }).waitFor();
  await button('Start recording').waitFor();
  assert.equal(await button('Select microphone device').count(), 0, 'no microphone control before the grant');
  await app.shot('setup-mic-banner');
  await button('Open Settings').click();
  assert.equal(app.native.callsOf('open_mic_settings').length, 2);

  micGranted = true;
  await focusWindow();
  await button('Select microphone device').waitFor();
  assert.equal(await app.page.getByText('Microphone access needed').count(), 0);
  // The monitor runs for the system's default device, the one chosen by default.
  const monitor = app.native.callsOf('start_mic_monitor').at(-1);
  assert.equal(monitor.args.deviceId, BUILT_IN.id);
  await button('Select microphone device').getByText('Built-in Microphone').waitFor();
  await feed([channelOf(monitor)], 0.08);
  assert.ok((await opacity('.mic-ring-1')) > 0.2, 'the rings follow the monitor level');
  await app.shot('setup-mic-rings');

  await button('Select microphone device').click();
  await app.page.getByText('Input source', { exact: true }).waitFor();
  const rows = await app.page.locator('.device-row').allTextContents();
  assert.deepEqual(rows, ['\u00a0\u00a0USB Microphone', '✓Built-in Microphone (Default)']);
  await app.shot('setup-device-list');
  await app.page.locator('.device-row', { hasText: 'USB Microphone' }).click();
  assert.deepEqual(app.native.callsOf('select_mic_device').at(-1).args, { deviceId: USB.id });
  await button('Select microphone device').getByText('USB Microphone').waitFor();
  // The monitor follows the pick.
  assert.equal(app.native.callsOf('start_mic_monitor').at(-1).args.deviceId, USB.id);

  await button('Mute microphone').click();
  await button('Unmute microphone').waitFor();
  await app.page.getByText('Muted', { exact: true }).waitFor();
  assert.equal(await opacity('.mic-ring-1'), 0, 'the rings rest while muted');
  await app.shot('setup-muted');
  await button('Unmute microphone').click();
  assert.deepEqual(app.errors, []);
});

test('recording: the rings follow the levels, the limit warning shows its chip, the stop reaches confirm', async () => {
  const n = app.native;
  const sessionIds = [];
  n.answer('arm_session_limit', ({ sessionId }) => {
    sessionIds.push(sessionId);
    return { sessionId, generation: 1, phase: 'armed' };
  });
  n.answer('get_session_limit_state', ({ sessionId, generation }) => ({ sessionId, generation, phase: 'armed' }));
  n.answer('disarm_session_limit', () => true);
  n.answerRecordingStarts();
  await button('Start recording').click();
  await app.page.getByText('RECORDING', { exact: true }).waitFor();
  const [sessionId] = sessionIds;
  // The microphone's start asks for its device first.
  while (n.callsOf('start_mic_capture').length === 0) await app.frames();
  const start = n.callsOf('start_capture')[0];
  const micStart = n.callsOf('start_mic_capture')[0];
  assert.equal(micStart.args.sessionId, sessionId);
  const truth = Number(String(start.args.onTruth).split(':')[1]);
  await app.page.evaluate(
    ([id, m]) => window.__tvFakeSend(id, m),
    [truth, { kind: 'firstPacket', captureRequestId: start.args.captureRequestId, epoch: 1, platform: 'macos', silent: false }],
  );

  await feed([channelOf(start), channelOf(micStart)], 0.3);
  assert.ok((await opacity('.session-ripple-1')) > 0.5, 'the session ripples follow the system level');
  assert.ok((await opacity('.mic-ripple-1')) > 0.2, 'the microphone ripples follow the microphone level');
  // The picker stays closed while the capture runs normally.
  assert.equal(await button('Select microphone device').count(), 0);
  await app.shot('recording-levels');

  await app.emit('session-limit-warning', { sessionId, generation: 1, phase: 'warned' });
  await app.page.getByText('Stops automatically at 3:00:00', { exact: true }).first().waitFor();
  assert.equal(await app.page.locator('.live-region').textContent(), 'Stops automatically at 3:00:00');
  await app.shot('recording-limit-warning');

  const path = `/tmp/tollivance-0/${sessionId}-1-tab.webm`;
  n.answer('stop_capture', ({ args }) => ({
    kind: 'terminal',
    captureRequestId: args.captureRequestId,
    result: {
      schemaVersion: 1,
      captureRequestId: args.captureRequestId,
      terminalId: `terminal:${args.captureRequestId}:1`,
      epoch: 1,
      platform: 'macos',
      disposition: 'legacyUnverified',
      compatibility: 'macosLegacyF1',
      firstPacketObserved: null,
      lossReason: null,
      encoder: { finalized: true, error: null },
      probe: { kind: 'valid', container: 'webm', codec: 'opus', frames: 250, bytes: 42000, durationSecs: 5 },
      path,
      durationSecs: 5,
      bytesWritten: 42000,
      detail: null,
    },
  }));
  n.answer('ack_terminal', () => null);
  n.hold('stop_mic_capture');
  await button('Stop recording').click();
  await button('Stopping recording...').waitFor();
  await app.page.getByText('STOPPING', { exact: true }).waitFor();
  await app.shot('recording-stopping');
  const micPath = `/tmp/tollivance-0/recordings/${sessionId}-mic-0.webm`;
  n.release('stop_mic_capture', {
    path: micPath,
    duration_secs: 5,
    bytes_written: 40000,
    error: null,
    disposition: {
      kind: 'kept',
      artifact: { path: micPath },
      integrity: null,
      ingestSignal: { samples: 240000, nonzeroSamples: 239000, peak: 0.4 },
      retainedSignal: { samples: 240000, nonzeroSamples: 239000, peak: 0.4 },
    },
  });
  await app.page.locator('.page.phase-confirm').waitFor();
  const results = await app.page.evaluate(() => window.__tvApp?.recording.results.value ?? null);
  assert.equal(results?.mic.uploadablePath, micPath);
  assert.equal(results?.tab.uploadablePath, path);
  assert.deepEqual(n.callsOf('disarm_session_limit').map((c) => c.args), [{ sessionId, generation: 1 }]);
  await app.shot('confirm-reached');
  assert.deepEqual(app.errors, []);
});
