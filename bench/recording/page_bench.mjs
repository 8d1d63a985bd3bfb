// The whole program recording through its page, against ffmpeg recording the
// same two sources, in one run on the test sound server.
//   scripts/with-env node bench/recording/page_bench.mjs <tollivance-recorder> [--seconds N]
// A 1 kHz tone plays into tv_out (system audio) and a 440 Hz tone into
// tv_micfeed (the virtual microphone tv_mic) for the whole run. Both sides run
// at the same time:
//   ours    the program under WebDriver, signed in and primed: a click on
//           "Start recording", N seconds with the recording screen shown, a
//           click on "Stop recording" and the confirm form with both tracks.
//           CPU is the user+system time that the program and every process it
//           started (the web view's processes included) spent during the N
//           seconds; wake-ups are the voluntary context switches of every
//           thread of those processes over the same time (a thread that
//           slept and was woken), preemptions (involuntary switches, no
//           wake-up) are counted apart; memory is the peak of their summed resident sizes, sampled
//           every 100 ms, and of their summed private memory (USS, from
//           smaps_rollup), sampled every second.
//   ffmpeg  one ffmpeg process, two pulse inputs, two Opus/WebM outputs,
//           started with the N seconds and recording N seconds; its
//           user+system time and peak RSS from /usr/bin/time (which also count
//           its own start-up).
// Prints both and the ratios ours/ffmpeg. Not run by CTest.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, waitFor } from '../../tests/e2e/webdriver.mjs';
import { click, find, inSession, playTone, privateHome, removeHome, requireProgram, signedInUser, waitForText } from '../../tests/e2e/harness.mjs';
import { cpuNsBetween, switchesBetween, threadCpuNs, threadSwitches, ussKiB, wakeLines } from './proc.mjs';

const args = process.argv.slice(2);
const program = args[0];
const usage = 'node bench/recording/page_bench.mjs <tollivance-recorder> [--seconds N]';
requireProgram(program, usage);
if (!process.env.PULSE_SERVER) throw new Error('no sound server: run under scripts/with-env');
const si = args.indexOf('--seconds');
const seconds = si > 0 ? Number(args[si + 1]) : 60;
if (!Number.isInteger(seconds) || seconds <= 0) throw new Error(`usage: ${usage}`);

// --- the process tree from /proc -------------------------------------------------
const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const PAGE_KIB = Number(execFileSync('getconf', ['PAGESIZE']).toString().trim()) / 1024 || 4;

function processes() {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const statm = fs.readFileSync(`/proc/${name}/statm`, 'utf8').split(' ');
      all.set(Number(name), {
        comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
        ppid: Number(rest[1]),
        cpuTicks: Number(rest[11]) + Number(rest[12]),
        rssKiB: Number(statm[1]) * PAGE_KIB,
      });
    } catch {
      // The process ended meanwhile.
    }
  }
  return all;
}

// The process `root` and all its descendants: summed CPU seconds and RSS.
function tree(root) {
  const all = processes();
  const members = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, p] of all) {
      if (!members.has(pid) && members.has(p.ppid)) {
        members.add(pid);
        grew = true;
      }
    }
  }
  let cpu = 0;
  let rss = 0;
  const each = new Map();
  for (const pid of members) {
    const p = all.get(pid);
    if (!p) continue;
    cpu += p.cpuTicks / TICK;
    rss += p.rssKiB;
    each.set(pid, { comm: p.comm, cpu: p.cpuTicks / TICK, rss: p.rssKiB });
  }
  return { cpu, rss, count: members.size, each };
}

// The program that the driver launched: its child named after the program.
function programPid(driverPid) {
  const exe = path.basename(program).slice(0, 15);
  for (const [pid, p] of processes()) {
    if (p.ppid !== driverPid) continue;
    const comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    if (comm === exe) return pid;
  }
  return null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The level messages as the page received them (arrival times in ms by
// stream): messages per second and stream; hand-overs (arrivals less than
// 1 ms apart are one) per second and how many carried both streams; and each
// message's wait. A stream's messages leave at a steady pace (its capture
// loop's), so message k of a stream left at about c + T k: T is fitted by
// least squares over the stream's arrivals and c is put where the least
// delayed message waited nothing. The wait then is what the way to the page
// added to a message beyond the least it ever took (the pace's own jitter
// included).
function levelFigures(arrivals) {
  const out = { perStream: {}, waits: [] };
  for (const [k, a] of Object.entries(arrivals)) {
    const n = a.length;
    if (n < 10) throw new Error(`only ${n} level messages of ${k}`);
    out.perStream[k] = (n - 1) / ((a[n - 1] - a[0]) / 1000);
    const mk = (n - 1) / 2;
    const ma = a.reduce((x, y) => x + y, 0) / n;
    let sxy = 0;
    let sxx = 0;
    a.forEach((t, i) => { sxy += (i - mk) * (t - ma); sxx += (i - mk) ** 2; });
    const T = sxy / sxx;
    const r = a.map((t, i) => t - T * i);
    const c = Math.min(...r);
    out.waits.push(...r.map((x) => x - c));
  }
  const all = Object.entries(arrivals).flatMap(([k, a]) => a.map((t) => ({ k, t }))).sort((x, y) => x.t - y.t);
  const batches = [];
  for (const m of all) {
    const b = batches.at(-1);
    if (b && m.t - b.t < 1) b.kinds.add(m.k);
    else batches.push({ t: m.t, kinds: new Set([m.k]) });
  }
  const span = (all.at(-1).t - all[0].t) / 1000;
  out.handOvers = batches.length / span;
  out.both = batches.filter((b) => b.kinds.size > 1).length / batches.length;
  out.waits.sort((x, y) => x - y);
  const w = out.waits;
  out.wait = { mean: w.reduce((x, y) => x + y, 0) / w.length, p95: w[Math.floor(w.length * 0.95)], max: w.at(-1) };
  return out;
}

// ffmpeg recording the same two sources for `seconds`; resolves to its CPU and peak RSS.
function ffmpegRun(work) {
  const timeFile = path.join(work, 'ffmpeg.time');
  const opus = ['-c:a', 'libopus', '-b:a', '64k', '-ac', '1', '-ar', '48000', '-t', String(seconds)];
  const pulse = (src) => ['-f', 'pulse', '-sample_rate', '48000', '-channels', '1', '-i', src];
  return new Promise((resolve, reject) => {
    const ff = spawn('/usr/bin/time', ['-f', '%U %S %M', '-o', timeFile, 'ffmpeg', '-nostdin', '-hide_banner', '-loglevel', 'error',
      ...pulse('tv_out.monitor'), ...pulse('tv_mic'),
      '-map', '0:a', ...opus, path.join(work, 'system.webm'), '-map', '1:a', ...opus, path.join(work, 'mic.webm')],
    { stdio: ['ignore', 'inherit', 'inherit'] });
    ff.on('exit', (code) => {
      if (code !== 0) return reject(new Error(`ffmpeg exited with ${code}`));
      const [fu, fs_, fm] = fs.readFileSync(timeFile, 'utf8').trim().split(/\s+/).map(Number);
      resolve({ cpu: fu + fs_, peakKiB: fm });
    });
  });
}

// --- the run -----------------------------------------------------------------------------
const home = privateHome('tv-pagebench-', { tmp: true });
signedInUser(home, {
  primed: true,
  token: 'tvdt_bench-not-a-real-token',
  user: { id: 'user-1', name: 'Bench Tutor', email: 'bench@example.test', image: null },
});

const tones = [playTone('tv_out', 1000), playTone('tv_micfeed', 440)];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-pagebench-ff-'));
let driver;
const ours = {};
let ff;
try {
  driver = await Driver.start();
  await inSession(driver, program, async (s) => {
    const pid = await waitFor(() => programPid(driver.child.pid), 'the program under the driver');
    const startButton = await waitFor(async () => (await find(s, 'button[aria-label="Start recording"]'))[0] ?? null,
      'the setup screen');
    // Let start-up settle before the measured time.
    await sleep(3000);
    await click(s, startButton);
    await waitForText(s, '.recording-badge', 'RECORDING', 'the recording screen');
    await waitFor(() => s.run("return window.__tvApp.mic.micCaptureState.value === 'capturing';"), 'the microphone capture');
    // Each level message's arrival in the page, by stream.
    await s.run(`
      const m = window.__tvApp.recording.meters;
      const at = (window.__tvLevelArrivals = { system: [], mic: [] });
      for (const [k, ch] of [['system', m.systemChannel], ['mic', m.micChannel]]) {
        if (!ch) throw new Error('no level channel for ' + k);
        const f = ch.onmessage;
        ch.onmessage = (x) => { at[k].push(performance.now()); f(x); };
      }`);
    const ffDone = ffmpegRun(work);
    const first = tree(pid);
    const switches0 = threadSwitches([...first.each.keys()]);
    const threadCpu0 = threadCpuNs([...first.each.keys()]);
    const t0 = Date.now();
    let peak = first.rss;
    let peakUss = ussKiB([...first.each.keys()]);
    let nextUss = t0 + 1000;
    const until = t0 + seconds * 1000;
    while (Date.now() < until) {
      await sleep(100);
      const now = tree(pid);
      peak = Math.max(peak, now.rss);
      if (Date.now() >= nextUss) {
        peakUss = Math.max(peakUss, ussKiB([...now.each.keys()]));
        nextUss += 1000;
      }
    }
    const last = tree(pid);
    const switches1 = threadSwitches([...last.each.keys()]);
    const threadCpu1 = threadCpuNs([...last.each.keys()]);
    const wall = (Date.now() - t0) / 1000;
    const comm = (p) => last.each.get(p)?.comm ?? '?';
    const wakes = switchesBetween(switches0, switches1, comm);
    // CPU by thread name, from the same snapshots' thread ids.
    const threadCpu = new Map();
    for (const [tid, ns] of threadCpu1) {
      const t = switches1.get(tid);
      if (!t) continue;
      const key = `${comm(t.pid)}/${t.name}`;
      threadCpu.set(key, (threadCpu.get(key) ?? 0) + cpuNsBetween(new Map([[tid, threadCpu0.get(tid) ?? 0]]), new Map([[tid, ns]])));
    }
    const ussEach = [...last.each.keys()].map((p) => `${comm(p)} ${(ussKiB([p]) / 1024).toFixed(1)} MiB`);
    const parts = [...last.each].map(([p, e]) => ({ ...e, cpu: e.cpu - (first.each.get(p)?.cpu ?? 0) }));
    Object.assign(ours, { cpu: last.cpu - first.cpu, peakKiB: peak, peakUssKiB: peakUss, processes: last.count, parts, wakes, wall, threadCpu, ussEach });
    ours.levels = levelFigures(await s.run('return window.__tvLevelArrivals;'));
    ff = await ffDone;
    await click(s, (await find(s, 'button[aria-label="Stop recording"]'))[0]);
    await waitFor(() => s.run("return window.__tvApp.phase.value === 'confirm';"), 'the confirm form', 60000);
    const results = await s.run('return window.__tvApp.recording.results.value;');
    ours.tab = results.tab.uploadablePath;
    ours.mic = results.mic.uploadablePath;
    if (!ours.tab || !ours.mic) throw new Error(`a track is missing: ${JSON.stringify(results)}`);
    ours.tabBytes = fs.statSync(ours.tab).size;
    ours.micBytes = fs.statSync(ours.mic).size;
  }, { timeouts: { implicit: 0 } });
} finally {
  driver?.stop();
}

for (const t of tones) t.kill();
fs.rmSync(work, { recursive: true, force: true });
removeHome(home);

console.log(`\ntwo tracks, ${seconds} s, the program through its page with the recording screen shown`);
console.log('| side | CPU s | peak RSS |');
console.log('|---|---|---|');
console.log(`| ours, the program and its ${ours.processes} processes | ${ours.cpu.toFixed(2)} | ${(ours.peakKiB / 1024).toFixed(1)} MB |`);
console.log(`| ffmpeg, one process, two inputs | ${ff.cpu.toFixed(2)} | ${(ff.peakKiB / 1024).toFixed(1)} MB |`);
for (const p of ours.parts) console.log(`|   ${p.comm} | ${p.cpu.toFixed(2)} | ${(p.rss / 1024).toFixed(1)} MB at the end |`);
console.log(`\nratios ours/ffmpeg: CPU ${(ours.cpu / ff.cpu).toFixed(2)}   peak RSS ${(ours.peakKiB / ff.peakKiB).toFixed(2)}`);
console.log(`our private memory (USS, every process) at its peak: ${(ours.peakUssKiB / 1024).toFixed(1)} MiB`);
console.log(`  at the end: ${ours.ussEach.join(', ')}`);
for (const line of wakeLines(ours.wakes, ours.wall)) console.log(`our ${line}`);
console.log('our CPU by thread (at least 0.05 s):');
for (const [name, ns] of [...ours.threadCpu].sort((a, b) => b[1] - a[1]).filter(([, n]) => n >= 5e7)) {
  console.log(`  ${name.padEnd(44)} ${(ns / 1e9).toFixed(2).padStart(6)} s`);
}
const lv = ours.levels;
console.log(`level messages in the page: ${Object.entries(lv.perStream).map(([k, r]) => `${k} ${r.toFixed(1)}`).join(', ')} per second; ` +
  `${lv.handOvers.toFixed(1)} hand-overs per second, ${(lv.both * 100).toFixed(0)}% of them with both streams; ` +
  `wait beyond the least: mean ${lv.wait.mean.toFixed(1)} ms, 95% ${lv.wait.p95.toFixed(1)} ms, most ${lv.wait.max.toFixed(1)} ms`);
console.log(`our tracks: system ${ours.tabBytes} bytes, microphone ${ours.micBytes} bytes`);
