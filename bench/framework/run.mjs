// Runs the framework's benchmark application and the bare WebKitGTK window
// alternately (TV_BENCH_ROUNDS runs each, default 5) and prints the medians and their ratios
// (framework / bare).  node run.mjs <folder with both executables>
import { execFileSync } from 'node:child_process';
import path from 'node:path';

const dir = process.argv[2];
if (!dir) throw new Error('usage: node run.mjs <build folder of bench/framework>');
const runs = { framework: [], bare: [] };
const rounds = Number(process.env.TV_BENCH_ROUNDS || 5);
for (let i = 0; i < rounds; i++) {
  for (const [name, exe] of [['framework', 'tv-framework-benchapp'], ['bare', 'tv-framework-bare']]) {
    const out = execFileSync(path.join(dir, exe), { timeout: 180000, stdio: ['ignore', 'pipe', 'inherit'] }).toString();
    const line = out.trim().split('\n').pop();
    const r = JSON.parse(line);
    if (r.error) throw new Error(`${name}: ${r.error}`);
    if (!r.ordered) throw new Error(`${name}: channel messages arrived out of order`);
    runs[name].push(r);
  }
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const keys = [['p50', 'invoke round trip p50 (ms)'], ['p99', 'invoke round trip p99 (ms)'],
  ['msgsPerSec', 'channel messages per second'], ['firstPaintMs', 'start to first paint (ms)'],
  ['rssKiB', 'memory of the window\'s processes (KiB RSS)'],
  ['webMsPerPacedMsg', 'web-process CPU per channel message, 30 per second (ms)']];
console.log('| measure | framework | bare WebKitGTK | ratio |');
console.log('|---|---|---|---|');
for (const [k, label] of keys) {
  const f = median(runs.framework.map((r) => r[k])), b = median(runs.bare.map((r) => r[k]));
  console.log(`| ${label} | ${f.toFixed(k === 'rssKiB' || k === 'msgsPerSec' ? 0 : 3)} | ${b.toFixed(k === 'rssKiB' || k === 'msgsPerSec' ? 0 : 3)} | ${(f / b).toFixed(2)} |`);
}
