// End to end: the microphone commands in the real program's window, driven
// through WebKitWebDriver, recording a tone played into the virtual microphone.
//   node mic.e2e.mjs <path of tollivance-recorder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from '../e2e/webdriver.mjs';
import { inSession, invoke, playTone, privateHome, removeHome, requireProgram } from '../e2e/harness.mjs';

const [app] = process.argv.slice(2);
requireProgram(app, 'node mic.e2e.mjs <program>');

const home = privateHome('tv-mic-e2e-', { tmp: true });
let driver;
let tone;

before(async () => {
  tone = playTone('tv_micfeed', 440);  // into the virtual microphone's feed
  driver = await Driver.start();
});
after(() => {
  driver?.stop();
  tone?.kill();
  removeHome(home);
});

test('a recording from the virtual microphone is kept, and a cancel after it is too late', () => inSession(driver, app, async (s) => {
  const started = await s.run(`
    window.__micLevels = [];
    const ch = new __TV_IPC__.Channel((m) => window.__micLevels.push(m));
    return await __TV_IPC__.invoke('start_mic_capture', { sessionId: 'e2e-mic', onLevel: ch, confirmLive: true });`);
  assert.equal(started.kind, 'recording', JSON.stringify(started));
  assert.equal(started.sessionId, 'e2e-mic');
  assert.ok(started.epoch >= 1);
  await waitFor(() => s.run('return window.__micLevels.some((m) => m.stream === "mic" && m.level > 0)'),
    'mic level messages');
  await new Promise((r) => setTimeout(r, 1500));
  const stopped = await invoke(s, 'stop_mic_capture', { sessionId: 'e2e-mic', epoch: started.epoch });
  assert.equal(stopped.ok, true, JSON.stringify(stopped));
  const final = await waitFor(async () => {
    const r = await invoke(s, 'get_mic_capture_resolution', { sessionId: 'e2e-mic' });
    return r.ok && r.v.disposition.kind !== 'provisional' ? r.v : null;
  }, 'the resolution');
  assert.equal(final.disposition.kind, 'kept', JSON.stringify(final));
  assert.equal(final.path, final.disposition.artifact.path);
  assert.equal(path.basename(final.path), 'e2e-mic-mic-0.webm');
  assert.ok(final.duration_secs > 1 && final.duration_secs < 4, String(final.duration_secs));
  assert.ok(fs.statSync(final.path).size === final.bytes_written);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,sample_rate,channels',
    '-of', 'json', final.path], { encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  assert.deepEqual(JSON.parse(probe.stdout).streams[0], { codec_name: 'opus', sample_rate: '48000', channels: 1 });
  assert.deepEqual(await invoke(s, 'cancel_mic_capture', { sessionId: 'e2e-mic' }),
    { ok: true, v: { kind: 'tooLateToDelete', committed: { kept: true } } });
  assert.deepEqual(await invoke(s, 'set_mic_capture_muted', { sessionId: 'e2e-mic', epoch: started.epoch, muted: true }),
    { ok: false, e: 'no live microphone capture for this session and epoch' });
}));
