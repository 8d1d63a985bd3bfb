// Whole-program recording: the real program (its web view's processes included)
// records both tracks, started from its page as the page would, against
// `ffmpeg -f pulse` recording the same two sources in the same run.
//   scripts/with-env node bench/recording/app.mjs <tollivance-recorder> [--seconds N] [--sample S] [--no-ffmpeg]
//   scripts/with-env node bench/recording/app.mjs <tollivance-recorder> --recordings R [--seconds N]
// A 1 kHz tone plays into tv_out and a 440 Hz tone into tv_micfeed. The program
// is launched under WebKitWebDriver; the page opens both level channels and
// counts the messages. While it records, every S seconds (default 60) the main
// process's anonymous memory (RssAnon) is sampled. Then:
//   - CPU (user + system) of every process of the program's tree over the N
//     seconds of recording, and of the web process alone per level message;
//   - ffmpeg, one process with two pulse inputs and two Opus/WebM outputs, for
//     N seconds (its whole run);
//   - the main process's anonymous memory per sample and its slope (least
//     squares) from minute 5 to the end (from the first sample when the run
//     is shorter than 7 minutes).
// Also the wake-ups (voluntary context switches of every thread of every
// process of the tree; preemptions apart) and the tree's private memory (USS) over the N seconds.
// Use --seconds 1800 for the 30-minute soak.
// With --recordings R, R recordings of N seconds (default 10) one after the
// other in one launch instead, each stopped and settled before the next; after
// each, the main process's anonymous memory, and at the end each figure's
// distance from the second recording's.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from '../../tests/e2e/webdriver.mjs';
import { inSession, invoke, playTone, privateHome, removeHome, requireProgram } from '../../tests/e2e/harness.mjs';
import { cpuTicks, descendants, rssAnonKiB, switchesBetween, threadSwitches, TICKS_PER_SECOND, ussKiB, wakeLines } from './proc.mjs';

const args = process.argv.slice(2);
const program = args[0] && path.resolve(args[0]);
// TV_BENCH_LAUNCHER: a program that runs the real one (for profiling); the tree is still the real one's.
const launcher = process.env.TV_BENCH_LAUNCHER || program;
const usage = 'node app.mjs <tollivance-recorder> [--seconds N] [--sample S] [--no-ffmpeg] [--recordings R]';
const opt = (name, dflt) => { const i = args.indexOf(name); return i < 0 ? dflt : Number(args[i + 1]); };
const recordings = opt('--recordings', 1);
const seconds = opt('--seconds', recordings > 1 ? 10 : 60);
const sampleEvery = opt('--sample', 60);
const withFfmpeg = !args.includes('--no-ffmpeg');
if (!(Number.isInteger(seconds) && seconds > 0 && sampleEvery > 0 && Number.isInteger(recordings) && recordings > 0)) {
  throw new Error(`usage: ${usage}`);
}
requireProgram(program, usage);
if (!process.env.PULSE_SERVER) throw new Error('no sound server: run inside scripts/with-env');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const home = privateHome('tv-appbench-', { tmp: true });
const tones = [playTone('tv_out', 1000), playTone('tv_micfeed', 440)];
let driver;

// The program's own process under the driver (the first descendant running it,
// also when a wrapper such as a memory profiler started it).
function programPid() {
  const name = path.basename(program).slice(0, 15);
  return descendants(driver.child.pid).find((pid) => comm(pid) === name) ?? null;
}
const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; } };

// Starts both captures from the page, as the page does, with level channels
// that count their messages in window.__n; waits for a message of each.
async function startBoth(s, tag) {
  const sys = await s.run(`
    window.__n = { system: 0, mic: 0 };
    const level = new __TV_IPC__.Channel(() => { window.__n.system++; });
    const truth = new __TV_IPC__.Channel(() => {});
    return await __TV_IPC__.invoke('start_capture',
      { captureRequestId: 'bench-c${tag}', sessionId: 'bench-s${tag}', onLevel: level, onTruth: truth });`);
  if (sys.kind !== 'legacyLive') throw new Error(`start_capture: ${JSON.stringify(sys)}`);
  const mic = await s.run(`
    const ch = new __TV_IPC__.Channel(() => { window.__n.mic++; });
    return await __TV_IPC__.invoke('start_mic_capture', { sessionId: 'bench-s${tag}', onLevel: ch, confirmLive: true });`);
  if (mic.kind !== 'recording') throw new Error(`start_mic_capture: ${JSON.stringify(mic)}`);
  await waitFor(() => s.run('return window.__n.system > 0 && window.__n.mic > 0'), 'level messages of both streams');
  return { tag, sys, mic };
}

// Stops both; the system audio's answer must hold a valid probe.
async function stopBoth(s, { tag, sys, mic }) {
  const stopped = await invoke(s, 'stop_capture', { args: { captureRequestId: `bench-c${tag}`, epoch: sys.epoch } });
  if (!stopped.ok || stopped.v.result?.probe?.kind !== 'valid') throw new Error(`stop_capture: ${JSON.stringify(stopped)}`);
  const stoppedMic = await invoke(s, 'stop_mic_capture', { sessionId: `bench-s${tag}`, epoch: mic.epoch });
  if (!stoppedMic.ok) throw new Error(`stop_mic_capture: ${JSON.stringify(stoppedMic)}`);
}

async function ours() {
  return inSession(driver, launcher, async (s) => {
    const pid = await waitFor(async () => programPid(), 'the program\'s process');
    const rec = await startBoth(s, '1');

    const tree = () => [pid, ...descendants(pid)];
    const web = tree().find((p) => comm(p).startsWith('WebKitWebProc'));
    const n0 = await s.run('return window.__n');
    const cpu0 = cpuTicks(tree()), web0 = cpuTicks([web]), main0 = cpuTicks([pid]);
    const switches0 = threadSwitches(tree());
    const t0 = Date.now();
    const samples = [{ min: 0, kib: rssAnonKiB(pid) }];
    let uss = ussKiB(tree());
    // Private memory every 2 s, anonymous memory every `sampleEvery`.
    let next = sampleEvery;
    while (Date.now() - t0 < seconds * 1000) {
      await sleep(Math.min(2000, t0 + seconds * 1000 - Date.now(), t0 + next * 1000 - Date.now()));
      uss = Math.max(uss, ussKiB(tree()));
      if (next <= seconds && Date.now() - t0 >= next * 1000) {
        samples.push({ min: next / 60, kib: rssAnonKiB(pid) });
        if (sampleEvery >= 60) process.stderr.write(`  minute ${(next / 60).toFixed(1)}: ${(samples.at(-1).kib / 1024).toFixed(1)} MiB anonymous\n`);
        next += sampleEvery;
      }
    }
    const cpu1 = cpuTicks(tree()), web1 = cpuTicks([web]), main1 = cpuTicks([pid]);
    const wakes = switchesBetween(switches0, threadSwitches(tree()), comm);
    const n1 = await s.run('return window.__n');
    const wall = (Date.now() - t0) / 1000;

    await stopBoth(s, rec);
    const messages = (n1.system - n0.system) + (n1.mic - n0.mic);
    return {
      wall, messages, samples, wakes, uss,
      cpu: (cpu1 - cpu0) / TICKS_PER_SECOND,
      main: (main1 - main0) / TICKS_PER_SECOND,
      web: (web1 - web0) / TICKS_PER_SECOND,
      processes: tree().map((p) => comm(p)).join(', '),
    };
  }, { timeouts: { script: 120000 } });
}

// `recordings` recordings of `seconds` each in one launch; the main process's
// anonymous memory after each has stopped and settled.
async function series() {
  return inSession(driver, launcher, async (s) => {
    const pid = await waitFor(async () => programPid(), 'the program\'s process');
    const after = [];
    for (let i = 1; i <= recordings; i++) {
      const rec = await startBoth(s, String(i));
      await sleep(seconds * 1000);
      await stopBoth(s, rec);
      // The microphone's end runs on after its stop answers; let both settle.
      await sleep(3000);
      after.push(rssAnonKiB(pid));
      process.stderr.write(`  recording ${i}: ${(after.at(-1) / 1024).toFixed(1)} MiB anonymous\n`);
    }
    return after;
  }, { timeouts: { script: 120000 } });
}

function ffmpeg() {
  const timeFile = path.join(home, 'ffmpeg.time');
  const input = (src) => ['-f', 'pulse', '-sample_rate', '48000', '-channels', '1', '-i', src];
  const out = (file) => ['-c:a', 'libopus', '-b:a', '64k', '-ac', '1', '-ar', '48000', '-t', String(seconds), file];
  execFileSync('/usr/bin/time', ['-f', '%U %S', '-o', timeFile, 'ffmpeg', '-nostdin', '-hide_banner', '-loglevel', 'error',
    ...input('tv_out.monitor'), ...input('tv_mic'),
    '-map', '0:a', ...out(path.join(home, 'ff-system.webm')), '-map', '1:a', ...out(path.join(home, 'ff-mic.webm'))],
  { stdio: ['ignore', 'ignore', 'inherit'] });
  const [u, s] = fs.readFileSync(timeFile, 'utf8').trim().split(/\s+/).map(Number);
  return u + s;
}

// Least-squares slope in MiB per minute of the samples from minute `from` on.
function slope(samples, from) {
  const pts = samples.filter((p) => p.min >= from);
  const n = pts.length;
  if (n < 2) return NaN;
  const mx = pts.reduce((a, p) => a + p.min, 0) / n, my = pts.reduce((a, p) => a + p.kib / 1024, 0) / n;
  const sxy = pts.reduce((a, p) => a + (p.min - mx) * (p.kib / 1024 - my), 0);
  const sxx = pts.reduce((a, p) => a + (p.min - mx) ** 2, 0);
  return sxy / sxx;
}

try {
  driver = await Driver.start();
  await sleep(1000);
  if (recordings > 1) {
    process.stderr.write(`${recordings} recordings of ${seconds} s in one launch\n`);
    const after = await series();
    const second = after[1];
    console.log(`\nmain process anonymous memory (RssAnon) after each of ${recordings} recordings of ${seconds} s, one launch:`);
    after.forEach((kib, i) => console.log(`  recording ${String(i + 1).padStart(2)}: ${(kib / 1024).toFixed(2)} MiB (${((kib - second) / 1024 >= 0 ? '+' : '')}${((kib - second) / 1024).toFixed(2)} from the second)`));
    const far = Math.max(...after.slice(1).map((kib) => Math.abs(kib - second)));
    console.log(`farthest from the second recording's figure: ${(far / 1024).toFixed(2)} MiB`);
  } else {
    process.stderr.write(`recording ${seconds} s: the program\n`);
    const o = await ours();
    let f = null;
    if (withFfmpeg) {
      process.stderr.write(`recording ${seconds} s: ffmpeg, one process with two inputs\n`);
      f = ffmpeg();
    }
    const from = seconds >= 7 * 60 ? 5 : o.samples[1]?.min ?? 0;
    console.log(`\ntwo tracks, ${seconds} s (measured ${o.wall.toFixed(1)} s), processes: ${o.processes}`);
    console.log('| side | CPU s |');
    console.log('|---|---|');
    console.log(`| the program, every process | ${o.cpu.toFixed(2)} |`);
    console.log(`| the program, main process | ${o.main.toFixed(2)} |`);
    console.log(`| the program, web process | ${o.web.toFixed(2)} |`);
    if (f !== null) console.log(`| ffmpeg, one process, two inputs | ${f.toFixed(2)} |`);
    if (f !== null) console.log(`\nratios against ffmpeg: whole program CPU ${(o.cpu / f).toFixed(2)}x, main process ${(o.main / f).toFixed(2)}x`);
    console.log(`level messages: ${o.messages} (${(o.messages / o.wall).toFixed(1)} per s); web process CPU per message ${(o.web * 1000 / Math.max(1, o.messages)).toFixed(3)} ms`);
    console.log('\nmain process anonymous memory (RssAnon):');
    for (const p of o.samples) console.log(`  minute ${p.min.toFixed(1).padStart(5)}: ${(p.kib / 1024).toFixed(2)} MiB`);
    console.log(`slope from minute ${from.toFixed(1)} to the end: ${slope(o.samples, from).toFixed(4)} MiB per minute`);
    console.log(`private memory (USS) of every process at its peak while recording: ${(o.uss / 1024).toFixed(1)} MiB`);
    for (const line of wakeLines(o.wakes, o.wall)) console.log(line);
  }
} finally {
  driver?.stop();
  for (const t of tones) t.kill();
  removeHome(home);
}
