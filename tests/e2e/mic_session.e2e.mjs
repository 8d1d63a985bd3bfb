// End to end: a recording session in the real program's window with the real
// sound server, driven by clicks as a person would. The setup screen lists the
// virtual microphone as the default device; a session records the system
// audio and the microphone while tones play, its rings move, and the stop
// resolves both streams so that the session reaches its confirm form. Then,
// with the session limit shortened for this run, the limit's warning and then
// its stop arrive and the session reaches the confirm form by itself. Last,
// muting while the microphone's ripples are large leaves no pixel of them.
//   node mic_session.e2e.mjs <path of tollivance-recorder> <screenshot folder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import { click, find, inSession, pagePixels, playTone, privateHome, removeHome, requireProgram, saveScreenshot, signedInUser, textOf, waitForText } from './harness.mjs';

const [app, shotsDir] = process.argv.slice(2);
const usage = 'node mic_session.e2e.mjs <program> <screenshot folder>';
requireProgram(app, usage);
if (!shotsDir) throw new Error(`usage: ${usage}`);
const shot = (s, name) => saveScreenshot(s, path.join(shotsDir, `${name}.png`));

const home = privateHome('tv-micsession-e2e-', { tmp: true });
const privateTemp = path.join(process.env.TMPDIR, `tollivance-${process.getuid()}`);
// A signed-in user who went through the priming; nothing here may reach a real service.
signedInUser(home, { primed: true });
// The shortened limit (warning, limit in seconds) of the second test only.
const SHORT_LIMIT = [6, 10];

let driver;
const tones = [];

before(() => {
  // The tutor on the output, the user on the virtual microphone.
  tones.push(playTone('tv_out', 1000), playTone('tv_micfeed', 440));
  fs.mkdirSync(shotsDir, { recursive: true });
});
after(() => {
  driver?.stop();
  for (const t of tones) t.kill();
  removeHome(home);
});

async function withProgram(env, fn) {
  Object.assign(process.env, env);
  driver = await Driver.start();
  try {
    return await inSession(driver, app, fn, { timeouts: { implicit: 0 } });
  } finally {
    driver.stop();
    driver = null;
    for (const k of Object.keys(env)) delete process.env[k];
  }
}

const button = async (s, label, what) =>
  waitFor(async () => (await find(s, `button[aria-label="${label}"]`))[0] ?? null, what ?? `the button "${label}"`);
// The largest opacity a ring reaches over a few seconds of frames.
const ringPeak = (s, css) => s.run(`
  let peak = 0;
  for (let i = 0; i < 90; i++) {
    await new Promise((r) => requestAnimationFrame(r));
    for (const e of document.querySelectorAll(${JSON.stringify(css)})) peak = Math.max(peak, Number(e.style.opacity || 0));
  }
  return peak;`);
const recording = (s, body) => s.run(`const rec = window.__tvApp.recording; ${body}`);
const phaseOf = (s) => s.run('return window.__tvApp.phase.value;');

async function startRecording(s) {
  await click(s, await button(s, 'Start recording', 'the setup screen'));
  await waitForText(s, '.recording-badge', 'RECORDING', 'the recording screen');
  await waitFor(() => recording(s, "return window.__tvApp.mic.micCaptureState.value === 'capturing';"),
    'the microphone capture');
  await waitFor(() => s.run('return window.__tvApp.systemAudio.systemFirstPacketObserved.value;'), 'the first system packet');
}

// Both tracks of a confirmed session: files that exist and hold what they claim.
function checkResults(results) {
  assert.ok(results, 'the session results');
  const tab = results.tab.uploadablePath;
  const mic = results.mic.uploadablePath;
  assert.ok(tab && mic, JSON.stringify(results));
  assert.equal(path.dirname(tab), privateTemp);
  assert.ok(mic.startsWith(privateTemp + path.sep), mic);
  assert.equal(fs.statSync(mic).size, results.mic.result.bytes_written);
  assert.ok(fs.statSync(tab).size > 0);
  assert.equal(results.mic.coverage, 'clean');
  assert.equal(results.mic.outcome.title, 'Session recorded');
  const signal = results.mic.result.disposition.retainedSignal;
  assert.ok(signal.peak > 0.2, `the microphone's tone was recorded: ${JSON.stringify(signal)}`);
}

test('the virtual microphone is listed; a session records both tracks and stops to its confirm form',
  { timeout: 150000 }, () => withProgram({}, async (s) => {
    const deviceButton = await button(s, 'Select microphone device', 'the microphone control');
    // The name clips its own overflow, which WebKitWebDriver's visibility check
    // counts as hidden: its rendered text is read from the page.
    await waitFor(() => s.run(`return document.querySelector('.device-name')?.innerText === 'TestMic';`),
      'the default microphone on its button');
    assert.ok((await ringPeak(s, '.mic-ring')) > 0.1, 'the setup rings follow the monitor level');
    await shot(s, 'session-setup');
    await click(s, deviceButton);
    const rows = await waitFor(async () => {
      const ids = await find(s, '.device-row');
      return ids.length ? Promise.all(ids.map((id) => textOf(s, id))) : null;
    }, 'the device list');
    assert.ok(rows.includes('✓TestMic (Default)'), JSON.stringify(rows));
    await shot(s, 'session-setup-devices');
    // A pick of the default device sends its id and closes the list.
    await click(s, (await find(s, '.device-row'))[rows.indexOf('✓TestMic (Default)')]);
    await waitFor(async () => (await find(s, '.device-row')).length === 0, 'the list to close');

    await startRecording(s);
    assert.ok((await ringPeak(s, '.session-ripple')) > 0.5, 'the session ripples follow the system audio');
    assert.ok((await ringPeak(s, '.mic-ripple')) > 0.1, 'the microphone ripples follow the microphone');
    await shot(s, 'session-recording');
    assert.equal(await phaseOf(s), 'recording');

    await click(s, await button(s, 'Stop recording'));
    await waitFor(async () => (await phaseOf(s)) === 'confirm', 'the confirm form after the stop', 60000);
    const results = await recording(s, 'return rec.results.value;');
    assert.equal(results.stopReason, 'manual');
    checkResults(results);
    assert.ok(results.elapsedSeconds >= 3, `elapsed ${results.elapsedSeconds}`);
    await shot(s, 'session-confirm');
  }));

test('with the shortened limit the warning, then the stop arrive and the session reaches its confirm form',
  { timeout: 150000 }, () => withProgram({ TV_SESSION_LIMIT_TEST_SECONDS: SHORT_LIMIT.join(',') }, async (s) => {
    await startRecording(s);
    await waitForText(s, '.chip-limit', 'Stops automatically at 3:00:00', 'the limit warning', 30000);
    // The warning comes first: the session still records.
    assert.equal(await phaseOf(s), 'recording');
    assert.equal(await recording(s, 'return rec.session.state.value.isTerminating;'), false);
    await shot(s, 'session-limit-warning');
    await waitFor(async () => (await phaseOf(s)) === 'confirm', 'the limit to stop the session', 60000);
    const results = await recording(s, 'return rec.results.value;');
    assert.equal(results.stopReason, 'sessionLimit');
    assert.ok(results.elapsedSeconds >= SHORT_LIMIT[1] - 1, `elapsed ${results.elapsedSeconds}`);
    checkResults(results);
    await shot(s, 'session-limit-confirm');
  }));

test('muting while the ripples are large leaves no pixel of them a second later', { timeout: 150000 }, () =>
  withProgram({}, async (s) => {
    // The microphone starts silent, so that no ripple shows before the picture
    // taken as the reference; both pictures show the muted button of a running
    // capture, the same controls in the same places.
    execFileSync('pactl', ['set-source-mute', 'tv_mic', '1']);
    try {
      await startRecording(s);
      await click(s, await button(s, 'Mute microphone', 'the recording microphone control'));
      await button(s, 'Unmute microphone', 'the muted control');
      // The pointer rests away from the controls in every picture.
      const pointerAway = () => s.cmd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse',
        parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', x: 8, y: 8, origin: 'viewport' }] }] });
      await pointerAway();
      // The button's square, widened by the largest ripple's reach and a margin.
      const area = await s.run(`
        await new Promise((r) => setTimeout(r, 1000));
        const b = document.querySelector('.recording-mic-control .mic-button').getBoundingClientRect();
        const m = 28;
        return { x: Math.floor(b.left - m), y: Math.floor(b.top - m), width: Math.ceil(b.width + 2 * m),
          height: Math.ceil(b.height + 2 * m) };`);
      const before = await pagePixels(s, area);
      await shot(s, 'mute-ripples-before');

      execFileSync('pactl', ['set-source-mute', 'tv_mic', '0']);
      await click(s, await button(s, 'Unmute microphone'));
      // The tone is loud: the first ripple reaches its cap at full scale.
      await waitFor(() => s.run(`const e = document.querySelector('.mic-ripple-1');
        return Number(e.style.opacity) >= 0.25 && e.style.transform === 'scale(1)';`), 'the ripples at their largest');
      await shot(s, 'mute-ripples-large');
      await click(s, await button(s, 'Mute microphone'));
      await pointerAway();
      await waitFor(() => s.run(`return [...document.querySelectorAll('.mic-ripple')].every((e) => e.style.opacity === '0');`),
        'the ripples to rest');
      await new Promise((r) => setTimeout(r, 1000));
      const after = await pagePixels(s, area);
      await shot(s, 'mute-ripples-after');
      const changed = [];
      for (let i = 0; i < before.length; i += 3) {
        const d = Math.max(...[0, 1, 2].map((c) => Math.abs(before[i + c] - after[i + c])));
        if (d > 6) changed.push({ x: (i / 3) % area.width, y: Math.floor(i / 3 / area.width), d });
      }
      assert.deepEqual(changed.slice(0, 10), [], `${changed.length} of ${before.length / 3} pixels differ around the button`);
    } finally {
      execFileSync('pactl', ['set-source-mute', 'tv_mic', '0']);
    }
  }));
