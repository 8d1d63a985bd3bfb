// End to end: the save of a recorded session in the real program's window, with
// the real sound server and the local service, driven by clicks and typing as a
// person would. A session recorded while tones play is stopped, its form filled
// in and saved: the service holds both tracks byte for byte (each decoding to
// its tone) and a session whose metadata matches the form, and the session's
// files are gone. With the microphone's upload refused, the done screen names
// the missing track and the files stay; a discarded session leaves no file.
//   node save_flow.e2e.mjs <tollivance-recorder> <tollivance-dev-service> <fake-browser> <screenshot folder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import {
  click, find, inSession, playTone, privateHome, removeHome, requireProgram, saveScreenshot, startDevService, typeInto,
  waitForText,
} from './harness.mjs';

const [app, devService, fakeBrowser, shots] = process.argv.slice(2);
const usage = 'node save_flow.e2e.mjs <program> <local service> <stand-in browser> <screenshot folder>';
for (const p of [devService, fakeBrowser]) requireProgram(p, usage);
requireProgram(app, usage);
if (!shots) throw new Error(`usage: ${usage}`);

const home = privateHome('tv-saveflow-e2e-', { tmp: true });
const appData = path.join(process.env.XDG_DATA_HOME, 'com.tollivance.recorder');
fs.mkdirSync(appData, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(appData, 'session-defaults.json'), JSON.stringify({ permissionsPrimed: true }), { mode: 0o600 });
// The stand-in browser follows the sign-in page back to the program by itself.
process.env.TOLLIVANCE_URL_OPENER = fakeBrowser;
const TUTOR_HZ = 1000;
const VOICE_HZ = 440;

const tones = [];
const services = [];
before(() => {
  tones.push(playTone('tv_out', TUTOR_HZ), playTone('tv_micfeed', VOICE_HZ));
  fs.mkdirSync(shots, { recursive: true });
});
after(() => {
  for (const t of tones) t.kill();
  for (const s of services) if (s.exitCode === null) s.kill();
  removeHome(home);
});

const shot = (s, name) => saveScreenshot(s, path.join(shots, `save-flow-${name}.png`));
const phaseOf = (s) => s.run('return window.__tvApp.phase.value;');
const button = (s, css, what) => waitFor(async () => (await find(s, css))[0] ?? null, what);

// The program against a local service of its own (with `args`), signed in
// through its sign-in button: each run keeps its credentials apart, since a
// token is known only to the service that issued it.
async function withProgram(name, args, fn) {
  process.env.XDG_CONFIG_HOME = path.join(home, `config-${name}`);
  const { child, base } = await startDevService(devService, path.join(home, `service-${name}`), { args: ['--inspect', ...args] });
  services.push(child);
  process.env.TOLLIVANCE_API_URL = base;
  const driver = await Driver.start();
  try {
    return await inSession(driver, app, async (s) => {
      const signIn = await waitForText(s, 'button.sign-in-button', 'Sign in to Tollivance', 'the sign-in screen', 30000);
      await click(s, signIn);
      await button(s, 'button[aria-label="Start recording"]', 'the setup screen after signing in');
      return fn(s, base);
    }, { timeouts: { implicit: 0 } });
  } finally {
    driver.stop();
    child.kill();
  }
}

// A session recorded for a few seconds while both tones play, stopped to its
// confirm form; answers its results.
async function recordAndStop(s, name) {
  await click(s, await button(s, 'button[aria-label="Start recording"]', 'the record button'));
  await waitForText(s, '.recording-badge', 'RECORDING', 'the recording screen');
  await waitFor(() => s.run("return window.__tvApp.mic.micCaptureState.value === 'capturing';"), 'the microphone capture');
  await waitFor(() => s.run('return window.__tvApp.systemAudio.systemFirstPacketObserved.value;'), 'the first system packet');
  await waitFor(() => s.run('return window.__tvApp.recording.elapsedSeconds.value >= 3;'), 'three seconds of recording');
  await click(s, await button(s, 'button[aria-label="Stop recording"]'));
  await waitFor(async () => (await phaseOf(s)) === 'confirm', 'the confirm form after the stop', 60000);
  await s.run("await new Promise((r) => setTimeout(r, 400));");
  const results = await s.run('return window.__tvApp.recording.results.value;');
  assert.ok(results.tab.uploadablePath && results.mic.uploadablePath, JSON.stringify(results));
  await shot(s, `${name}-confirm`);
  return results;
}

// The form filled in as a person would: the language from the picker, the
// tutor's name and a title typed in, then Save.
async function fillAndSave(s, { language, tutor, title }) {
  await click(s, await button(s, 'button.picker-button', 'the language picker'));
  const option = await waitForText(s, '.language-option .language-name', language, `${language} in the list`);
  await click(s, option);
  const tutorField = await button(s, '#tutor-name', 'the tutor field');
  await s.run("document.querySelector('#tutor-name').select();");
  await typeInto(s, tutorField, tutor);
  await typeInto(s, await button(s, '#session-title', 'the title field'), title);
  // Every screen phase from the press on, as the page moves through them.
  await s.run('window.__phases = []; window.__tvApp.phase.subscribe((p) => window.__phases.push(p));');
  await click(s, await waitForText(s, 'button.save-button', 'Save Session', 'the Save button'));
  await waitFor(async () => (await phaseOf(s)) === 'done', 'the done screen', 60000);
  await waitFor(() => s.run("return !!document.querySelector('.done-texts.shown');"), 'the done texts');
  return s.run('return window.__phases;');
}

// The tone's frequency in a WebM/Opus file: decoded by ffmpeg, counted by the
// rising zero crossings of each 200 ms window of its middle part, the median of
// the windows. A loaded test machine can make the sound server drop a block now
// and then; the seam it leaves adds a crossing to one window, not to the tone.
function toneHz(bytes) {
  const pcm = execFileSync('ffmpeg', ['-v', 'error', '-i', 'pipe:0', '-f', 's16le', '-ac', '1', '-ar', '48000', 'pipe:1'],
    { input: bytes, maxBuffer: 64 << 20 });
  const n = pcm.length / 2;
  const from = Math.floor(n / 4);
  const to = Math.floor((3 * n) / 4);
  const windowLength = 9600;
  const perWindow = [];
  for (let start = from; start + windowLength <= to; start += windowLength) {
    let crossings = 0;
    for (let i = start + 1; i < start + windowLength; i++) {
      if (pcm.readInt16LE(2 * (i - 1)) < 0 && pcm.readInt16LE(2 * i) >= 0) crossings++;
    }
    perWindow.push(crossings / (windowLength / 48000));
  }
  assert.ok(perWindow.length > 0, 'the track is long enough to measure its tone');
  perWindow.sort((a, b) => a - b);
  return perWindow[Math.floor(perWindow.length / 2)];
}

const stored = async (base, key) => {
  const r = await fetch(`${base}/inspect/objects/${key}`);
  assert.equal(r.status, 200, `reading back ${key}`);
  return Buffer.from(await r.arrayBuffer());
};
const sessionsOf = async (base, sessionId) =>
  (await (await fetch(`${base}/inspect/sessions`)).json()).filter((x) => x.payload.recordingAttemptId === sessionId);

test('record, stop, fill the form and save: both tracks and the session reach the service, the files are removed',
  { timeout: 240000 }, () => withProgram('full', [], async (s, base) => {
    const results = await recordAndStop(s, 'full');
    const tabBytes = fs.readFileSync(results.tab.uploadablePath);
    const micBytes = fs.readFileSync(results.mic.uploadablePath);
    const phases = await fillAndSave(s, { language: 'English', tutor: 'Yuki', title: 'Verb conjugation review' });
    assert.deepEqual(phases.filter((p, i) => p !== phases[i - 1]), ['confirm', 'uploading', 'done']);
    await waitForText(s, '.done-texts h2', 'Recording uploaded');
    await button(s, 'button.done-button', 'the Done button');
    await shot(s, 'full-done');

    const [created, ...more] = await sessionsOf(base, results.sessionId);
    assert.equal(more.length, 0, 'one session created');
    const p = created.payload;
    assert.equal(p.targetLanguage, 'en');
    assert.equal(p.tutorName, 'Yuki');
    assert.equal(p.sessionTitle, 'Verb conjugation review');
    assert.equal(p.startedAt, results.startedAt);
    assert.deepEqual(p.recorderMetadata.participatingStreams, ['tab', 'mic']);
    assert.equal(created.id, await s.run('return window.__tvApp.save.upload.serverSessionId.value;'));
    for (const [track, key, bytes, hz] of [['tab', p.tabAudioR2Key, tabBytes, TUTOR_HZ], ['mic', p.micAudioR2Key, micBytes, VOICE_HZ]]) {
      const object = await stored(base, key);
      assert.ok(object.equals(bytes), `the stored ${track} object (${object.length} bytes) equals the file (${bytes.length} bytes)`);
      const heard = toneHz(object);
      assert.ok(Math.abs(heard - hz) < hz * 0.03, `the ${track} track carries its ${hz} Hz tone, not ${heard.toFixed(1)} Hz`);
    }
    await waitFor(() => !fs.existsSync(results.tab.uploadablePath) && !fs.existsSync(results.mic.uploadablePath),
      'the session files to be removed');

    await click(s, await button(s, 'button.done-button'));
    await button(s, 'button[aria-label="Start recording"]', 'the setup screen after Done');
  }));

test('the microphone upload refused: the done screen names the missing track and the files stay; a discard removes them',
  { timeout: 240000 }, () => withProgram('refused', ['--refuse-upload', 'mic'], async (s, base) => {
    const results = await recordAndStop(s, 'partial');
    await fillAndSave(s, { language: 'Japanese', tutor: 'Maria', title: 'Particles' });
    await waitForText(s, '.partial-note', 'Note: Only system audio was uploaded.', 'the note of the missing track');
    await shot(s, 'partial-done');
    const [created] = await sessionsOf(base, results.sessionId);
    assert.deepEqual(created.payload.recorderMetadata.participatingStreams, ['tab']);
    assert.equal(created.payload.micAudioR2Key, null);
    assert.ok(fs.existsSync(results.mic.uploadablePath), 'the microphone file that did not arrive is kept');
    assert.ok(fs.existsSync(results.tab.uploadablePath), 'the session files are kept together');
    await click(s, await button(s, 'button.done-button'));

    const discarded = await recordAndStop(s, 'discard');
    await click(s, await waitForText(s, 'button.discard-button', 'Discard', 'the Discard button'));
    await waitForText(s, '.discard-card h3', 'Discard this recording?', 'the discard dialog');
    await shot(s, 'discard-dialog');
    await click(s, await waitForText(s, 'button.danger-button', 'Discard', 'the dialog\'s Discard'));
    await button(s, 'button[aria-label="Start recording"]', 'the setup screen after the discard');
    assert.equal(fs.existsSync(discarded.tab.uploadablePath), false, 'the discarded system-audio file is gone');
    assert.equal(fs.existsSync(discarded.mic.uploadablePath), false, 'the discarded microphone file is gone');
    assert.equal((await sessionsOf(base, discarded.sessionId)).length, 0);
  }));
