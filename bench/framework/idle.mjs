// CPU of the idle program against an idle bare WebKitGTK window: each started
// directly (no automation), left to settle, then the CPU time of every process
// of its tree over a quiet interval. TV_BENCH_ROUNDS runs each, alternately
// (default 3); TV_IDLE_SECONDS per interval (default 30).
//   scripts/with-env node bench/framework/idle.mjs <tollivance-recorder> <build>/bench/framework/tv-framework-bare
import { spawn } from 'node:child_process';
import path from 'node:path';
import { privateHome, removeHome, requireProgram } from '../../tests/e2e/harness.mjs';
import { cpuNsBetween, descendants, threadCpuNs } from '../recording/proc.mjs';

const [program, bare] = process.argv.slice(2).map((p) => p && path.resolve(p));
const usage = 'node idle.mjs <tollivance-recorder> <tv-framework-bare>';
requireProgram(program, usage);
requireProgram(bare, usage);
const rounds = Number(process.env.TV_BENCH_ROUNDS || 3);
const seconds = Number(process.env.TV_IDLE_SECONDS || 30);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const baseEnv = { TMPDIR: process.env.TMPDIR, XDG_DATA_HOME: process.env.XDG_DATA_HOME };

// Percent of one core used by `exe`'s process tree while nothing happens.
async function idleCpu(exe, args) {
  const home = privateHome('tv-idle-', { tmp: true });
  const p = spawn(exe, args, { stdio: ['ignore', 'ignore', 'ignore'] });
  try {
    await sleep(8000);
    const tree = () => [p.pid, ...descendants(p.pid)];
    const a = threadCpuNs(tree()), t0 = process.hrtime.bigint();
    await sleep(seconds * 1000);
    const b = threadCpuNs(tree()), t1 = process.hrtime.bigint();
    return (cpuNsBetween(a, b) / Number(t1 - t0)) * 100;
  } finally {
    p.kill();
    await new Promise((r) => (p.exitCode !== null ? r() : p.on('exit', r)));
    removeHome(home);
    for (const [k, v] of Object.entries(baseEnv)) if (v === undefined) delete process.env[k]; else process.env[k] = v;
  }
}

const runs = { program: [], bare: [] };
for (let i = 0; i < rounds; i++) {
  runs.program.push(await idleCpu(program, []));
  runs.bare.push(await idleCpu(bare, ['--idle']));
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p = median(runs.program), b = median(runs.bare);
console.log(`idle CPU over ${seconds} s, median of ${rounds} (percent of one core, every process): the program ${p.toFixed(3)}%, bare WebKitGTK window ${b.toFixed(3)}%, ratio ${(p / b).toFixed(2)}`);
console.log(`  the program: ${runs.program.map((x) => x.toFixed(3)).join(' ')}`);
console.log(`  bare window: ${runs.bare.map((x) => x.toFixed(3)).join(' ')}`);
