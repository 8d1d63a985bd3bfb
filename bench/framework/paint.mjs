// First paint of the real program's front-end against a bare WebKitGTK window
// loading the benchmark page, alternately, TV_BENCH_ROUNDS runs each (default
// 8). Both are timed the same way: from the process's start (/proc, clock-tick
// resolution) to the page's first contentful paint as the engine records it.
// The program runs under WebKitWebDriver (the only way to read its page); the
// bare window runs its benchmark page and reports.
//   scripts/with-env node bench/framework/paint.mjs <tollivance-recorder> <build>/bench/framework/tv-framework-bare
import { spawn } from 'node:child_process';
import path from 'node:path';
import { Driver, waitFor } from '../../tests/e2e/webdriver.mjs';
import { privateHome, removeHome, requireProgram } from '../../tests/e2e/harness.mjs';
import { descendants, startEpochMs } from '../recording/proc.mjs';
import fs from 'node:fs';

const [program, bare] = process.argv.slice(2).map((p) => p && path.resolve(p));
requireProgram(program, 'node paint.mjs <tollivance-recorder> <tv-framework-bare>');
requireProgram(bare, 'node paint.mjs <tollivance-recorder> <tv-framework-bare>');
const rounds = Number(process.env.TV_BENCH_ROUNDS || 8);
const home = privateHome('tv-paint-');
const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; } };

async function programPaint(driver) {
  const s = await driver.newSession(program);
  try {
    const name = path.basename(program).slice(0, 15);
    const pid = descendants(driver.child.pid).find((p) => comm(p) === name);
    const fcp = await waitFor(() => s.execute(`const e = performance.getEntriesByType('paint')
      .find((x) => x.name === 'first-contentful-paint'); return e ? performance.timeOrigin + e.startTime : null;`),
    'the first paint');
    return fcp - startEpochMs(pid);
  } finally {
    await s.close().catch(() => {});
  }
}

function barePaint() {
  return new Promise((resolve, reject) => {
    const p = spawn(bare, { stdio: ['ignore', 'pipe', 'inherit'] });
    const start = startEpochMs(p.pid);
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('error', reject);
    p.on('exit', (code) => {
      const r = JSON.parse(out.trim().split('\n').pop() || '{}');
      if (code !== 0 || !(r.fcpEpochMs > 0)) reject(new Error(`bare window: exit ${code}, ${out}`));
      else resolve(r.fcpEpochMs - start);
    });
  });
}

const driver = await Driver.start();
const runs = { program: [], bare: [] };
try {
  for (let i = 0; i < rounds; i++) {
    runs.program.push(await programPaint(driver));
    runs.bare.push(await barePaint());
  }
} finally {
  driver.stop();
  removeHome(home);
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p = median(runs.program), b = median(runs.bare);
console.log(`start to first contentful paint, median of ${rounds}: the program ${p.toFixed(0)} ms, bare WebKitGTK window ${b.toFixed(0)} ms, ratio ${(p / b).toFixed(2)}`);
console.log(`  the program: ${runs.program.map((x) => x.toFixed(0)).join(' ')}`);
console.log(`  bare window: ${runs.bare.map((x) => x.toFixed(0)).join(' ')}`);
