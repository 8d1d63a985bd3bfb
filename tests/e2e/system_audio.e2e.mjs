// End to end: the page's system-audio client in the real program's window with
// the real sound server. A signed-in user clicks through the first step of the
// first-run priming; the client starts a capture of a tone played into the
// output, hears its first packet, stops it, acknowledges and retires its
// terminal. Then a cleanup record left in web storage before a restart is
// reconciled by the next process, its file removed and the record cleared.
//   node system_audio.e2e.mjs <path of tollivance-recorder> <screenshot folder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import { click, find, inSession, playTone, privateHome, removeHome, requireProgram, saveScreenshot, waitForText } from './harness.mjs';

const [app, shotsDir] = process.argv.slice(2);
requireProgram(app, 'node system_audio.e2e.mjs <program> <screenshot folder>');
if (!shotsDir) throw new Error('usage: node system_audio.e2e.mjs <program> <screenshot folder>');

const home = privateHome('tv-sysaudio-e2e-', { tmp: true });
const privateTemp = path.join(process.env.TMPDIR, `tollivance-${process.getuid()}`);
const settingsFile = path.join(home, 'data', 'com.tollivance.recorder', 'session-defaults.json');
const CLEANUP_KEY = 'tollivance:f1:frontend-cleanup';

// A signed-in user: the stored credentials are all that check_auth_status reads.
process.env.XDG_CONFIG_HOME = path.join(home, 'config');
const credentialsDir = path.join(process.env.XDG_CONFIG_HOME, 'com.tollivance.recorder');
fs.mkdirSync(credentialsDir, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(credentialsDir, 'credentials.json'), JSON.stringify({
  token: 'tvdt_e2e-not-a-real-token',
  user: { id: 'user-1', name: 'Test Tutor', email: 'tutor@example.test', image: null },
}), { mode: 0o600 });
// Nothing here may reach a real service.
process.env.TOLLIVANCE_API_URL = 'http://127.0.0.1:9';

let driver;
const tones = [];

before(async () => {
  tones.push(playTone('tv_out', 1000));
  fs.mkdirSync(shotsDir, { recursive: true });
  driver = await Driver.start();
});
after(() => {
  driver?.stop();
  for (const t of tones) t.kill();
  removeHome(home);
});

const shot = (s, name) => saveScreenshot(s, path.join(shotsDir, `${name}.png`));

// The page's system-audio client, as the page itself holds it.
const client = (s, body) => s.run(`const sa = window.__tvApp.systemAudio; ${body}`);

const withSession = (fn) => inSession(driver, app, fn, { timeouts: { implicit: 0 } });

test('priming step 1 completes; a capture starts, hears its first packet, stops, is acknowledged and retired',
  { timeout: 150000 }, () => withSession(async (s) => {
    await click(s, await waitForText(s, 'button', 'Continue to permissions', 'the priming introduction'));
    await waitForText(s, 'h1', 'Hearing your tutor', 'priming step 1');
    await shot(s, 'priming-step1');
    await click(s, await waitForText(s, 'button', 'Allow system audio'));
    // The real permission check finds the display and the output's monitor.
    await waitForText(s, 'h1', 'Hearing you', 'priming step 2 after the grant');
    await shot(s, 'priming-step2');
    assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).primingAwaitingScreenGrant, true);
    assert.deepEqual(await client(s, 'return sa.permission.value;'), { screen_recording: true, was_previously_granted: false });

    await client(s, `window.__levels = [];
      sa.startCapture('e2e-session', new __TV_IPC__.Channel((m) => window.__levels.push(m)));`);
    await waitFor(() => client(s, "return sa.captureState.value === 'capturing';"), 'the capture to be admitted');
    await waitFor(() => client(s, 'return sa.systemFirstPacketObserved.value;'), 'the first packet');
    await waitFor(() => s.run('return window.__levels.some((m) => m.stream === "system" && m.peak > 0.2);'),
      'the tone in the system levels');
    const truth = await client(s, 'return sa.systemTruth.value;');
    assert.equal(truth.admission, 'legacyLive', JSON.stringify(truth));
    assert.ok(Number.isInteger(truth.epoch) && truth.epoch >= 1, JSON.stringify(truth));
    // A new stream on the output's monitor may begin with one buffer of zeros
    // before the tone reaches it, so the first packet may be silent.
    assert.equal(typeof truth.firstPacket?.silent, 'boolean', JSON.stringify(truth));

    await client(s, 'await sa.stopCapture();');
    const result = await client(s, 'return sa.lastResult.value;');
    assert.equal(result.kind, 'validated', JSON.stringify(result));
    assert.equal(result.result.kind, 'legacyUnverified', JSON.stringify(result));
    const record = result.result.result;
    assert.equal(record.terminalId, `terminal:${record.captureRequestId}:${truth.epoch}`);
    assert.equal(record.path, path.join(privateTemp, `e2e-session-${truth.epoch}-tab.webm`));
    assert.ok(fs.statSync(record.path).size === record.bytesWritten && record.bytesWritten > 0);
    assert.equal(await client(s, "return sa.captureState.value;"), 'idle');
    // The native side retires only an acknowledged terminal.
    assert.equal(await client(s, 'return await sa.retireSessionTerminal();'), true);
    assert.equal(await client(s, 'sa.reset(); return sa.restartRequired.value;'), false);
  }));

test('a cleanup record seeded before a restart is reconciled by the next process and cleared',
  { timeout: 150000 }, () => withSession(async (s) => {
    // A user who is through the priming, so the next start lands on the setup screen.
    fs.writeFileSync(settingsFile, JSON.stringify({ permissionsPrimed: true }), { mode: 0o600 });
    fs.mkdirSync(privateTemp, { recursive: true, mode: 0o700 });
    const artifact = path.join(privateTemp, 'e2e-left-over-7-tab.webm');
    fs.writeFileSync(artifact, 'left over by a process that ended while recording');
    const seeded = {
      captureRequestId: 'e2e-left-over-capture',
      sessionId: 'e2e-left-over',
      nativeEpoch: 7,
      invalidStopDeadline: Date.now(),
      lastInvalidStop: 'stop became stale: noMatch',
      state: 'restartRequired',
    };
    // This process is no fresh one any more: the record waits for the next.
    await s.run(`localStorage.setItem(${JSON.stringify(CLEANUP_KEY)}, ${JSON.stringify(JSON.stringify(seeded))});`);
    assert.equal(fs.existsSync(artifact), true);
  }).then(() => withSession(async (s) => {
    await waitForText(s, 'main.content .record-label', 'Start Recording', 'the setup screen after the restart');
    await waitFor(() => s.run(`return localStorage.getItem(${JSON.stringify(CLEANUP_KEY)}) === null;`),
      'the cleanup record to be cleared');
    assert.equal(fs.existsSync(path.join(privateTemp, 'e2e-left-over-7-tab.webm')), false);
    assert.equal(await client(s, 'return sa.restartRequired.value;'), false);
    assert.equal(await client(s, 'return sa.error.value;'), null);
    assert.deepEqual(await find(s, '.setup-notice-slot [role=alert]'), []);
    await shot(s, 'setup-after-reconcile');
  })));
