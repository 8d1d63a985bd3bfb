// End to end: whole recording sessions in one launch of the real program, driven
// through the page's commands as the page makes them, against the local service
// and the private sound server. Every track recorded must reach the service byte
// for byte before the page removes the local copy, and a stop pressed before the
// microphone answered its start must leave nothing recording.
//   node recording_sessions.e2e.mjs <tollivance-recorder> <tollivance-dev-service> <fake-browser> <screenshot folder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import {
  inSession, invoke, playTone, privateHome, removeHome, requireProgram, saveScreenshot, startDevService,
} from './harness.mjs';

const [app, devService, fakeBrowser, shots] = process.argv.slice(2);
const usage = 'node recording_sessions.e2e.mjs <program> <local service> <stand-in browser> <screenshot folder>';
for (const p of [devService, fakeBrowser]) requireProgram(p, usage);
requireProgram(app, usage);
if (!shots) throw new Error(`usage: ${usage}`);

const home = privateHome('tv-sessions-e2e-', { tmp: true });
process.env.XDG_CONFIG_HOME = path.join(home, 'config');
// Signed-in users who went through the first-time setup land on the main screen.
const appData = path.join(process.env.XDG_DATA_HOME, 'com.tollivance.recorder');
fs.mkdirSync(appData, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(appData, 'session-defaults.json'), JSON.stringify({ permissionsPrimed: true }), { mode: 0o600 });

let service;
let apiBase;
let driver;
const tones = [];

before(async () => {
  ({ child: service, base: apiBase } = await startDevService(devService, path.join(home, 'service'), { args: ['--inspect'] }));
  process.env.TOLLIVANCE_API_URL = apiBase;
  // The stand-in browser follows the sign-in page back to the program by itself.
  process.env.TOLLIVANCE_URL_OPENER = fakeBrowser;
  tones.push(playTone('tv_out', 1000), playTone('tv_micfeed', 440));
  driver = await Driver.start();
});
after(() => {
  driver?.stop();
  for (const t of tones) t.kill();
  if (service && service.exitCode === null) service.kill();
  removeHome(home);
});

const shot = (s, name) => saveScreenshot(s, path.join(shots, `recording-sessions-${name}.png`));

// What the local service holds: an object's bytes (null when it has none), the
// session creations it accepted.
async function storedObject(key) {
  const r = await fetch(`${apiBase}/inspect/objects/${key}`);
  if (r.status === 404) return null;
  assert.equal(r.status, 200, `reading back ${key}`);
  return Buffer.from(await r.arrayBuffer());
}
const acceptedSessions = async () => (await fetch(`${apiBase}/inspect/sessions`)).json();

// The program's record streams on the virtual microphone, as the sound server lists them.
function micRecordStreams() {
  const pactl = (...what) => JSON.parse(execFileSync('pactl', ['--format=json', 'list', ...what], { encoding: 'utf8' }));
  const mic = pactl('sources').find((src) => src.name === 'tv_mic');
  assert.ok(mic, 'the sound server has the virtual microphone tv_mic');
  return pactl('source-outputs').filter((o) => o.source === mic.index &&
    o.properties['application.process.binary'] === path.basename(app));
}

// The page's own level monitor records from the microphone while its setup
// screen waits. These tests drive the capture commands themselves and count
// only their streams, so the page's microphone is switched off first, as its
// mute button does, which stops the monitor.
async function quietPageMicrophone(s) {
  await s.run('window.__tvApp.recording.muteSwitch.value = true;');
  await waitFor(() => micRecordStreams().length === 0, "the page's level monitor to stop");
}

// The microphone's final answer for `sessionId`, once it is no longer provisional.
const micResolution = (s, sessionId) => waitFor(async () => {
  const r = await invoke(s, 'get_mic_capture_resolution', { sessionId });
  return r.ok && r.v.disposition.kind !== 'provisional' ? r.v : null;
}, `the microphone resolution of ${sessionId}`);

async function signIn(s) {
  const started = await invoke(s, 'start_auth');
  assert.equal(started.ok, true, JSON.stringify(started));
  await waitFor(async () => {
    const r = await invoke(s, 'check_auth_status');
    return r.ok && r.v.authenticated;
  }, 'the sign-in through the stand-in browser');
}

// One session as the page runs it: both tracks recorded while the tones play,
// stopped, the system-audio terminal taken, the microphone resolved. Answers
// what the page would upload and register, with each track's bytes read before
// anything is removed.
async function recordSession(s, sessionId, captureRequestId) {
  const system = await s.run(`
    window.__sys = [];
    const level = new __TV_IPC__.Channel((m) => window.__sys.push(m));
    const truth = new __TV_IPC__.Channel(() => {});
    return await __TV_IPC__.invoke('start_capture', { captureRequestId: args[0], sessionId: args[1], onLevel: level, onTruth: truth });`,
  captureRequestId, sessionId);
  assert.equal(system.kind, 'legacyLive', JSON.stringify(system));
  const mic = await s.run(`
    window.__mic = [];
    const level = new __TV_IPC__.Channel((m) => window.__mic.push(m));
    return await __TV_IPC__.invoke('start_mic_capture', { sessionId: args[0], onLevel: level, confirmLive: true });`,
  sessionId);
  assert.equal(mic.kind, 'recording', JSON.stringify(mic));
  await waitFor(() => micRecordStreams().length === 1, 'one record stream on the microphone while it records');
  await waitFor(() => s.run('return window.__sys.filter((m) => m.peak > 0.2).length >= 10'), 'the output tone in the system levels');
  await waitFor(() => s.run('return window.__mic.filter((m) => m.stream === "mic" && m.level > 0).length >= 10'), 'the microphone tone in its levels');
  await shot(s, `${sessionId}-recording`);

  const stopped = await invoke(s, 'stop_capture', { args: { captureRequestId, epoch: system.epoch } });
  assert.equal(stopped.ok, true, JSON.stringify(stopped));
  assert.equal(stopped.v.kind, 'terminal', JSON.stringify(stopped.v));
  const tab = stopped.v.result;
  assert.equal(tab.probe.kind, 'valid', JSON.stringify(tab));
  const terminal = { captureRequestId, epoch: system.epoch, terminalId: tab.terminalId, sessionId };
  assert.deepEqual(await invoke(s, 'ack_terminal', terminal), { ok: true, v: null });

  const stoppedMic = await invoke(s, 'stop_mic_capture', { sessionId, epoch: mic.epoch });
  assert.equal(stoppedMic.ok, true, JSON.stringify(stoppedMic));
  const micFinal = await micResolution(s, sessionId);
  assert.equal(micFinal.disposition.kind, 'kept', JSON.stringify(micFinal));
  assert.ok(micFinal.path, JSON.stringify(micFinal));
  await shot(s, `${sessionId}-stopped`);
  return {
    terminal,
    tab: { path: tab.path, bytes: fs.readFileSync(tab.path), durationSecs: tab.durationSecs, size: tab.bytesWritten },
    mic: { path: micFinal.path, bytes: fs.readFileSync(micFinal.path), durationSecs: micFinal.duration_secs, size: micFinal.bytes_written },
    systemAudio: {
      disposition: tab.disposition, compatibility: tab.compatibility, uploadable: true,
      firstPacketObserved: tab.firstPacketObserved, lossReason: tab.lossReason,
      durationSecs: tab.durationSecs, bytes: tab.bytesWritten,
    },
  };
}

// The save as the page runs it: upload, registration, removal of the local
// files, then back to setup, which retires the system-audio terminal.
async function saveSession(s, sessionId, rec) {
  const uploaded = await invoke(s, 'start_upload', { sessionId, tabPath: rec.tab.path, micPath: rec.mic.path, tabKnownSilent: false });
  assert.equal(uploaded.ok, true, JSON.stringify(uploaded));
  const { tab_r2_key: tabKey, mic_r2_key: micKey } = uploaded.v;
  assert.equal(typeof tabKey, 'string', `${sessionId}: the system-audio track was not uploaded: ${JSON.stringify(uploaded.v)}`);
  assert.equal(typeof micKey, 'string',
    `${sessionId}: the microphone track ${path.basename(rec.mic.path)} was not uploaded: ${JSON.stringify(uploaded.v)}`);
  await shot(s, `${sessionId}-uploaded`);

  const created = await invoke(s, 'create_session', {
    sessionId, startedAt: new Date().toISOString(), tabR2Key: tabKey, micR2Key: micKey, targetLanguage: 'en',
    tutorName: null, sessionTitle: null, participatingStreams: ['tab', 'mic'],
    tabDurationSecs: rec.tab.durationSecs, tabBytes: rec.tab.size,
    micDurationSecs: rec.mic.durationSecs, micBytes: rec.mic.size, systemAudio: rec.systemAudio,
  });
  assert.equal(created.ok, true, JSON.stringify(created));
  assert.deepEqual(await invoke(s, 'delete_session_files', { sessionId }), { ok: true, v: null });
  assert.deepEqual(await invoke(s, 'retire_terminal', rec.terminal), { ok: true, v: null });
  await shot(s, `${sessionId}-saved`);
  return { id: created.v, tabKey, micKey };
}

test('two sessions in one launch: both tracks of each reach the service byte for byte before the files are removed',
  { timeout: 240000 }, () => inSession(driver, app, async (s) => {
    await signIn(s);
    await quietPageMicrophone(s);
    await shot(s, 'signed-in');
    const saved = [];
    for (const [i, sessionId] of ['e2e-first', 'e2e-second'].entries()) {
      const rec = await recordSession(s, sessionId, `e2e-capture-${i}`);
      saved.push({ sessionId, rec, ...await saveSession(s, sessionId, rec) });
    }
    // The controller numbers microphone recordings from 0 within a launch.
    assert.match(path.basename(saved[0].rec.mic.path), /^e2e-first-mic-0\.webm$/);

    const sessions = await acceptedSessions();
    for (const { sessionId, rec, id, tabKey, micKey } of saved) {
      for (const [track, key] of [['tab', tabKey], ['mic', micKey]]) {
        const stored = await storedObject(key);
        assert.ok(stored, `${sessionId}: the service holds no ${track} object ${key}`);
        assert.ok(stored.equals(rec[track].bytes),
          `${sessionId}: the stored ${track} object (${stored.length} bytes) differs from the file (${rec[track].bytes.length} bytes)`);
        assert.equal(fs.existsSync(rec[track].path), false, `${sessionId}: ${rec[track].path} is still there after removal`);
      }
      const registered = sessions.filter((x) => x.payload.recordingAttemptId === sessionId);
      assert.equal(registered.length, 1, `${sessionId}: ${JSON.stringify(registered)}`);
      assert.equal(registered[0].id, id);
      assert.equal(registered[0].payload.tabAudioR2Key, tabKey);
      assert.equal(registered[0].payload.micAudioR2Key, micKey);
      assert.deepEqual(registered[0].payload.recorderMetadata.participatingStreams, ['tab', 'mic']);
    }
  }));

// How long after its start each early stop is sent, in ms: at once (the start
// command may not have reached the controller yet, or is setting up) and a
// little later (the recording is being constructed). Both commands run on the
// program's task pool, so where the stop lands varies from try to try; on the
// test machine an immediate stop overtook the start in about half the tries.
const EARLY_STOP_DELAYS = [...Array(12).fill(0), 1, 2, 4, 8, 16];

test('a microphone stop sent before its start answered leaves nothing recording, and the next start is admitted',
  { timeout: 180000 }, () => inSession(driver, app, async (s) => {
    await quietPageMicrophone(s);
    for (const [i, delay] of EARLY_STOP_DELAYS.entries()) {
      const sessionId = `e2e-early-${i}`;
      // As when the user presses stop at once: the page has no epoch yet.
      const early = await s.run(`
        const level = new __TV_IPC__.Channel(() => {});
        const startArgs = { sessionId: args[0], onLevel: level, confirmLive: true };
        const stopArgs = { sessionId: args[0] };
        let start, stop;
        if (args[1] === 0) {
          start = __TV_IPC__.invoke('start_mic_capture', startArgs);
          stop = __TV_IPC__.invoke('stop_mic_capture', stopArgs);
        } else {
          start = __TV_IPC__.invoke('start_mic_capture', startArgs);
          await new Promise((r) => setTimeout(r, args[1]));
          stop = __TV_IPC__.invoke('stop_mic_capture', stopArgs);
        }
        const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
        return { start: await settle(start), stop: await settle(stop) };`, sessionId, delay);
      const what = `stop ${delay} ms after the start: ${JSON.stringify(early)}`;
      if (i === 0) await shot(s, 'early-stop');
      assert.equal(early.stop.ok, true, what);
      assert.ok(!(early.start.ok && early.start.v.kind === 'refused'), `the start was refused: ${what}`);
      // Whatever order the two met in, no recording may outlive the stop.
      await waitFor(() => micRecordStreams().length === 0, `no microphone record stream after the early stop (${what})`, 10000);
      assert.ok(!(early.start.ok && early.start.v.kind === 'recording' && early.stop.v.disposition.kind === 'stoppedBeforeStart'),
        `the start went on recording although the stop answered that nothing was in progress: ${what}`);
      await micResolution(s, sessionId);
      assert.deepEqual(await invoke(s, 'delete_session_files', { sessionId }), { ok: true, v: null });
    }

    const next = await s.run(`
      const level = new __TV_IPC__.Channel(() => {});
      return await __TV_IPC__.invoke('start_mic_capture', { sessionId: 'e2e-after', onLevel: level, confirmLive: true });`);
    assert.equal(next.kind, 'recording', `the next start after the early stops: ${JSON.stringify(next)}`);
    await waitFor(() => micRecordStreams().length === 1, 'the record stream of the admitted start');
    await shot(s, 'after-early-stop');
    assert.equal((await invoke(s, 'stop_mic_capture', { sessionId: 'e2e-after', epoch: next.epoch })).ok, true);
    assert.equal((await micResolution(s, 'e2e-after')).disposition.kind, 'kept');
    assert.deepEqual(await invoke(s, 'delete_session_files', { sessionId: 'e2e-after' }), { ok: true, v: null });
    await waitFor(() => micRecordStreams().length === 0, 'no microphone record stream after the last stop');
  }));
