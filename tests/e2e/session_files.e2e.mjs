// End to end: a session recorded in the real program's window, both tracks at
// once (a tone into the output, another into the virtual microphone's feed),
// then its files removed through the page's commands.
//   node session_files.e2e.mjs <path of tollivance-recorder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import { inSession, invoke, playTone, privateHome, removeHome, requireProgram } from './harness.mjs';

const [app] = process.argv.slice(2);
requireProgram(app, 'node session_files.e2e.mjs <program>');

const home = privateHome('tv-files-e2e-', { tmp: true });
const privateTemp = path.join(process.env.TMPDIR, `tollivance-${process.getuid()}`);
let driver;
const tones = [];

before(async () => {
  tones.push(playTone('tv_out', 1000), playTone('tv_micfeed', 440));
  driver = await Driver.start();
});
after(() => {
  driver?.stop();
  for (const t of tones) t.kill();
  removeHome(home);
});

test('both tracks of a recorded session are removed, another session\'s file is not', () => inSession(driver, app, async (s) => {
  const system = await s.run(`
    window.__sys = [];
    const level = new __TV_IPC__.Channel((m) => window.__sys.push(m));
    const truth = new __TV_IPC__.Channel(() => {});
    return await __TV_IPC__.invoke('start_capture',
      { captureRequestId: 'e2e-c1', sessionId: 'e2e-s', onLevel: level, onTruth: truth });`);
  assert.equal(system.kind, 'legacyLive', JSON.stringify(system));
  const mic = await s.run(`
    window.__mic = [];
    const ch = new __TV_IPC__.Channel((m) => window.__mic.push(m));
    return await __TV_IPC__.invoke('start_mic_capture', { sessionId: 'e2e-s', onLevel: ch, confirmLive: true });`);
  assert.equal(mic.kind, 'recording', JSON.stringify(mic));
  await waitFor(() => s.run('return window.__sys.some((m) => m.peak > 0.2)'), 'the output tone in the system levels');
  await waitFor(() => s.run('return window.__mic.some((m) => m.stream === "mic" && m.level > 0)'), 'mic levels');

  const stopped = await invoke(s, 'stop_capture', { args: { captureRequestId: 'e2e-c1', epoch: system.epoch } });
  assert.equal(stopped.ok, true, JSON.stringify(stopped));
  assert.equal(stopped.v.result.probe.kind, 'valid', JSON.stringify(stopped));
  const stoppedMic = await invoke(s, 'stop_mic_capture', { sessionId: 'e2e-s', epoch: mic.epoch });
  assert.equal(stoppedMic.ok, true, JSON.stringify(stoppedMic));
  const final = await waitFor(async () => {
    const r = await invoke(s, 'get_mic_capture_resolution', { sessionId: 'e2e-s' });
    return r.ok && r.v.disposition.kind !== 'provisional' ? r.v : null;
  }, 'the microphone resolution');
  assert.equal(final.disposition.kind, 'kept', JSON.stringify(final));

  const tracks = [stopped.v.result.path, final.path];
  assert.equal(tracks[0], path.join(privateTemp, `e2e-s-${system.epoch}-tab.webm`));
  assert.equal(path.dirname(tracks[1]), path.join(privateTemp, 'tollivance-recordings'));
  assert.match(path.basename(tracks[1]), /^e2e-s-mic-\d+\.webm$/);
  for (const t of tracks) assert.ok(fs.statSync(t).size > 0, t);
  const other = path.join(privateTemp, 'e2e-s2-1-tab.webm');
  fs.writeFileSync(other, 'another session');

  assert.deepEqual(await invoke(s, 'delete_session_files', { sessionId: 'e2e-s' }), { ok: true, v: null });
  for (const t of tracks) assert.equal(fs.existsSync(t), false, t);
  assert.equal(fs.readFileSync(other, 'utf8'), 'another session');
}));
