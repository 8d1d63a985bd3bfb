// Process facts from /proc for the benchmarks that count a whole program: a
// process's descendants (the web view's helper processes), the CPU time of a
// set of processes and a process's anonymous memory.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

export const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function stat(pid) {
  try {
    const line = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // Fields after the command name (which may hold spaces) in parentheses.
    return line.slice(line.lastIndexOf(')') + 2).split(' ');
  } catch { return null; }
}

// Every live process below `root` (children, their children, ...).
export function descendants(root) {
  const parent = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    const f = stat(e);
    if (f) parent.set(Number(e), Number(f[1]));
  }
  const out = [];
  const seen = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, pp] of parent) {
      if (seen.has(pp) && !seen.has(pid)) { seen.add(pid); out.push(pid); grew = true; }
    }
  }
  return out;
}

// User + system CPU of the live processes `pids`, in clock ticks.
export function cpuTicks(pids) {
  let t = 0;
  for (const pid of pids) {
    const f = stat(pid);
    if (f) t += Number(f[11]) + Number(f[12]);
  }
  return t;
}

// When `pid` started, in milliseconds since the Unix epoch (clock-tick resolution).
export function startEpochMs(pid) {
  const f = stat(pid);
  const btime = Number(/^btime (\d+)/m.exec(fs.readFileSync('/proc/stat', 'utf8'))[1]);
  return btime * 1000 + (Number(f[19]) * 1000) / TICKS_PER_SECOND;
}

// CPU time in nanoseconds of every live thread of the processes `pids`, by
// thread id (the scheduler's own count: fine enough for the tiny figures of an
// idle program).
export function threadCpuNs(pids) {
  const m = new Map();
  for (const pid of pids) {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tasks) {
      try { m.set(tid, Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0])); } catch { /* gone */ }
    }
  }
  return m;
}

// CPU used between two threadCpuNs snapshots by the threads alive at the second
// (a thread that ended in between is left out, a new one counts from zero).
export function cpuNsBetween(before, after) {
  let t = 0;
  for (const [tid, ns] of after) t += ns - (before.get(tid) ?? 0);
  return t;
}

export function rssAnonKiB(pid) {
  const m = /^RssAnon:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

// Context switches of every live thread of the processes `pids`, by thread
// id, with the thread's name: `woke` counts the voluntary ones (the thread
// slept and was woken: a wake-up), `preempted` the involuntary ones (the
// scheduler took the processor from a running thread: no wake-up, a sign of
// a busy machine).
export function threadSwitches(pids) {
  const m = new Map();
  for (const pid of pids) {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tasks) {
      try {
        const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
        const name = /^Name:\s+(.*)$/m.exec(status)?.[1] ?? '?';
        const woke = Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
        const preempted = Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
        m.set(tid, { pid, name, woke, preempted });
      } catch { /* gone */ }
    }
  }
  return m;
}

// Wake-ups and preemptions between two threadSwitches snapshots, in total and
// by thread name (with the process's name), for the threads alive at the
// second (a thread that ended in between is left out, a new one counts from
// zero).
export function switchesBetween(before, after, comm) {
  let total = 0;
  let preempted = 0;
  const byName = new Map();
  const preemptedByName = new Map();
  for (const [tid, t] of after) {
    const b = before.get(tid);
    const w = t.woke - (b?.woke ?? 0);
    const p = t.preempted - (b?.preempted ?? 0);
    total += w;
    preempted += p;
    const key = `${comm(t.pid)}/${t.name}`;
    byName.set(key, (byName.get(key) ?? 0) + w);
    preemptedByName.set(key, (preemptedByName.get(key) ?? 0) + p);
  }
  return { total, byName, preempted, preemptedByName };
}

// Private memory (USS: private clean + private dirty pages) of the processes
// `pids`, summed, in KiB.
export function ussKiB(pids) {
  let kib = 0;
  for (const pid of pids) {
    try {
      const r = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      for (const key of ['Private_Clean', 'Private_Dirty', 'Private_Hugetlb']) {
        kib += Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(r)?.[1] ?? 0);
      }
    } catch { /* gone */ }
  }
  return kib;
}

// Report lines of a switchesBetween result over `wall` seconds: the wake-ups
// per second, then each thread name with at least one per second, most first
// (with its preemptions beside it); the preemptions on their own line.
export function wakeLines(wakes, wall) {
  const rate = (n) => (n / wall).toFixed(1).padStart(7);
  const lines = [`wake-ups (voluntary context switches of every thread of every process): ${(wakes.total / wall).toFixed(0)} per second`];
  for (const [name, n] of [...wakes.byName].sort((a, b) => b[1] - a[1]).filter(([, k]) => k / wall >= 1)) {
    lines.push(`  ${name.padEnd(44)} ${rate(n)} per second   (preempted ${rate(wakes.preemptedByName.get(name) ?? 0).trim()})`);
  }
  lines.push(`preemptions (involuntary context switches, not wake-ups): ${(wakes.preempted / wall).toFixed(0)} per second`);
  return lines;
}
