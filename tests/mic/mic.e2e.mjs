// End to end: the microphone commands in the real program's window, driven
// through WebKitWebDriver, recording a tone played into the virtual microphone.
//   node mic.e2e.mjs <path of tollivance-recorder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, waitFor } from '../e2e/webdriver.mjs';

const [app] = process.argv.slice(2);
if (!app || !fs.existsSync(app)) throw new Error(`usage: node mic.e2e.mjs <program>; not found: ${app}`);
if (!process.env.DISPLAY) throw new Error('no display: run inside scripts/with-env');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-mic-e2e-'));
process.env.XDG_DATA_HOME = path.join(home, 'data');
process.env.TMPDIR = path.join(home, 'tmp');
fs.mkdirSync(process.env.TMPDIR, { mode: 0o700 });
let driver;
let tone;

// A 440 Hz tone into the virtual microphone's feed, for as long as the test runs.
function playTone() {
  const p = spawn('pacat', ['--playback', '--device=tv_micfeed', '--format=float32le', '--rate=48000',
    '--channels=1', '--latency-msec=20'], { stdio: ['pipe', 'ignore', 'inherit'] });
  let phase = 0;
  const chunk = () => {
    const b = Buffer.alloc(4800 * 4);
    for (let i = 0; i < 4800; i++, phase++) b.writeFloatLE(0.5 * Math.sin(2 * Math.PI * 440 * phase / 48000), i * 4);
    return b;
  };
  const pump = () => { while (p.stdin.writable && p.stdin.write(chunk())); };
  p.stdin.on('drain', pump);
  p.stdin.on('error', () => {});
  pump();
  return p;
}

before(async () => {
  tone = playTone();
  driver = await Driver.start();
});
after(() => {
  driver?.stop();
  tone?.kill();
  fs.rmSync(home, { recursive: true, force: true });
});

const invoke = (s, cmd, args) => s.settle(`return await __TV_IPC__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args ?? {})})`);

test('a recording from the virtual microphone is kept, and a cancel after it is too late', async () => {
  const s = await driver.newSession(app);
  try {
    await s.setTimeouts({ script: 30000, pageLoad: 30000 });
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
  } finally {
    await s.close().catch(() => {});
  }
});
