// Where the program's private memory lies while it records, by process and by
// kind of mapping, from /proc/<pid>/smaps.
//   scripts/with-env node bench/recording/memory_map.mjs <tollivance-recorder> [--seconds N] [--copies K] [--bare <tv-framework-bare>] [--raw]
// The program runs under WebDriver, signed in and primed, as page_bench.mjs
// runs it: a 1 kHz tone into tv_out and a 440 Hz tone into tv_micfeed, a click
// on "Start recording", N seconds (default 20) with the recording screen shown.
// At the end of those seconds every process of its tree is read: private
// memory (USS: private clean + private dirty pages) by kind of mapping, and for
// the file-backed kinds how much is private only because no other process
// maps those pages of the file at that moment (Private_Clean). Also the CPU
// time of the tree over those seconds.
// With --copies K, K more copies of the program (each with its own home, under
// WebDriver too, idle on their setup screen) run alongside the measured one, so
// the run shows how the other processes of the machine move its USS.
// With --bare <tv-framework-bare> (from bench/framework), a bare WebKitGTK
// window showing a one-line static page, painted on the CPU, runs alongside and is read at the same
// moment: the floor that the web view itself sets.
// With --raw, also the 25 largest mappings of each process.
// Not run by CTest.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { Driver, waitFor } from '../../tests/e2e/webdriver.mjs';
import { click, find, inSession, playTone, privateHome, removeHome, requireProgram, signedInUser, waitForText } from '../../tests/e2e/harness.mjs';
import { cpuTicks, descendants, TICKS_PER_SECOND } from './proc.mjs';

const args = process.argv.slice(2);
const program = args[0];
const usage = 'node bench/recording/memory_map.mjs <tollivance-recorder> [--seconds N] [--copies K] [--bare <tv-framework-bare>] [--raw]';
requireProgram(program, usage);
if (!process.env.PULSE_SERVER) throw new Error('no sound server: run under scripts/with-env');
const opt = (name, dflt) => { const i = args.indexOf(name); return i < 0 ? dflt : Number(args[i + 1]); };
const seconds = opt('--seconds', 20);
const copies = opt('--copies', 0);
const raw = args.includes('--raw');
const bi = args.indexOf('--bare');
const bare = bi > 0 ? args[bi + 1] : null;
if (bare) requireProgram(bare, usage);
if (!(Number.isInteger(seconds) && seconds > 0 && Number.isInteger(copies) && copies >= 0)) throw new Error(`usage: ${usage}`);

// --- smaps -----------------------------------------------------------------------
// The kinds, in the order they are printed.
const KINDS = [
  'heap (brk)', 'anonymous, large reservations', 'anonymous, other', 'anonymous executable (JIT)', 'stacks',
  'shared memory', 'libraries', 'other files', 'kernel-provided',
];
// Anonymous mappings inside a reservation at least this large (virtual size)
// belong to WebKit's own allocators and the JavaScript heap, which reserve
// address space by the gigabyte and commit it piecewise.
const LARGE_RESERVATION_KIB = 256 * 1024;

function parseSmaps(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
  const maps = [];
  let cur = null;
  for (const line of text.split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      cur = { start: BigInt(`0x${head[1]}`), end: BigInt(`0x${head[2]}`), perms: head[3], path: head[4], f: {} };
      maps.push(cur);
      continue;
    }
    const field = /^(\w+):\s+(\d+) kB/.exec(line);
    if (field && cur) cur.f[field[1]] = Number(field[2]);
  }
  return maps;
}

// Neighbouring anonymous mappings with no gap between them form one
// reservation (a region reserved as a whole, parts of it made accessible).
function reservations(maps) {
  const size = new Map();
  let group = [];
  const close = () => {
    const kib = group.reduce((s, m) => s + Number((m.end - m.start) / 1024n), 0);
    for (const m of group) size.set(m, kib);
    group = [];
  };
  for (const m of maps) {
    const anon = m.path === '';
    if (!anon || (group.length && group[group.length - 1].end !== m.start)) close();
    if (anon) group.push(m);
  }
  close();
  return size;
}

function kindOf(m, i, maps, reservedKiB) {
  const p = m.path;
  if (p === '[heap]') return 'heap (brk)';
  if (p === '[stack]' || p.startsWith('[stack:')) return 'stacks';
  if (p.startsWith('[')) return 'kernel-provided';
  if (p.startsWith('/dev/shm/') || p.startsWith('/memfd:') || p.startsWith('/SYSV') || p.startsWith('/dev/dri')) return 'shared memory';
  if (p !== '') return /\.so(\.|$)/.test(p.replace(/ \(deleted\)$/, '')) ? 'libraries' : 'other files';
  if (m.perms.includes('x')) return 'anonymous executable (JIT)';
  // A thread's stack: a readable mapping right above its inaccessible guard
  // page, both inside a small reservation of their own.
  const prev = maps[i - 1];
  const small = reservedKiB.get(m) <= 16 * 1024;
  if (small && prev && prev.path === '' && prev.perms.startsWith('---') && prev.end === m.start && prev.end - prev.start <= 65536n) {
    return 'stacks';
  }
  return reservedKiB.get(m) >= LARGE_RESERVATION_KIB ? 'anonymous, large reservations' : 'anonymous, other';
}

// USS of one process by kind; `shareable` is the file-backed private clean part.
export function memoryMap(pid) {
  const maps = parseSmaps(pid);
  const reservedKiB = reservations(maps);
  const byKind = new Map(KINDS.map((k) => [k, { uss: 0, dirty: 0, clean: 0, rss: 0, pss: 0 }]));
  const rows = [];
  maps.forEach((m, i) => {
    const k = kindOf(m, i, maps, reservedKiB);
    const e = byKind.get(k);
    const clean = m.f.Private_Clean ?? 0;
    const dirty = m.f.Private_Dirty ?? 0;
    e.clean += clean;
    e.dirty += dirty;
    e.uss += clean + dirty;
    e.rss += m.f.Rss ?? 0;
    e.pss += m.f.Pss ?? 0;
    rows.push({ kind: k, uss: clean + dirty, clean, dirty, perms: m.perms, path: m.path, vsizeKiB: Number((m.end - m.start) / 1024n) });
  });
  return { byKind, rows };
}

const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; } };
const mib = (kib) => (kib / 1024).toFixed(1);

function report(pids) {
  const all = pids.map((pid) => ({ pid, name: comm(pid), ...memoryMap(pid) }));
  const head = ['kind', ...all.map((p) => p.name), 'tree'];
  console.log(`\nprivate memory (USS, MiB) by kind of mapping; in brackets the file-backed private clean part`);
  console.log(`| ${head.join(' | ')} |`);
  console.log(`|${head.map(() => '---').join('|')}|`);
  const total = all.map(() => 0);
  const totalClean = all.map(() => 0);
  for (const k of KINDS) {
    const cells = all.map((p, i) => {
      const e = p.byKind.get(k);
      total[i] += e.uss;
      const file = k === 'libraries' || k === 'other files';
      if (file) totalClean[i] += e.clean;
      return file ? `${mib(e.uss)} (${mib(e.clean)})` : mib(e.uss);
    });
    const sum = all.reduce((s, p) => s + p.byKind.get(k).uss, 0);
    console.log(`| ${k} | ${cells.join(' | ')} | ${mib(sum)} |`);
  }
  const t = total.reduce((a, b) => a + b, 0);
  const c = totalClean.reduce((a, b) => a + b, 0);
  console.log(`| USS | ${total.map(mib).join(' | ')} | ${mib(t)} |`);
  console.log(`| of which file-backed private clean | ${totalClean.map(mib).join(' | ')} | ${mib(c)} |`);
  console.log(`| USS without it | ${total.map((v, i) => mib(v - totalClean[i])).join(' | ')} | ${mib(t - c)} |`);
  const pss = all.map((p) => [...p.byKind.values()].reduce((s, e) => s + e.pss, 0));
  console.log(`| PSS | ${pss.map(mib).join(' | ')} | ${mib(pss.reduce((a, b) => a + b, 0))} |`);
  if (raw) {
    for (const p of all) {
      console.log(`\n${p.name} (${p.pid}): the 25 largest mappings by USS`);
      for (const r of [...p.rows].sort((a, b) => b.uss - a.uss).slice(0, 25)) {
        console.log(`  ${mib(r.uss).padStart(6)} MiB (clean ${mib(r.clean)}) ${r.perms} vsize ${mib(r.vsizeKiB).padStart(8)} MiB ${r.kind.padEnd(30)} ${r.path}`);
      }
    }
  }
}

// --- the run -----------------------------------------------------------------------
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const user = { id: 'user-1', name: 'Bench Tutor', email: 'bench@example.test', image: null };
// Each home holds its own temporary folder, so every home is made in the
// temporary folder the run started with.
const baseTmp = os.tmpdir();
const newHome = () => {
  process.env.TMPDIR = baseTmp;
  const h = privateHome('tv-memmap-', { tmp: true });
  signedInUser(h, { primed: true, token: 'tvdt_bench-not-a-real-token', user });
  return h;
};
const programPid = (driver) => {
  const name = program.split('/').pop().slice(0, 15);
  return descendants(driver.child.pid).find((pid) => comm(pid) === name) ?? null;
};

// A copy of the program on its setup screen until `done` resolves. Each
// driver takes its environment (and so the copy its home) when it starts, so
// the copies start one after the other.
async function idleCopy(done) {
  const home = newHome();
  const driver = await Driver.start();
  let ready;
  const up = new Promise((r) => { ready = r; });
  const run = inSession(driver, program, async (s) => {
    await waitFor(async () => (await find(s, 'button[aria-label="Start recording"]'))[0] ?? null, 'the setup screen');
    ready();
    await done;
  }, { timeouts: { implicit: 0 } }).finally(() => {
    driver.stop();
    removeHome(home);
  });
  run.catch(() => ready());
  await up;
  return { run };
}

const tones = [playTone('tv_out', 1000), playTone('tv_micfeed', 440)];
let finish;
const done = new Promise((r) => { finish = r; });
const others = [];
for (let i = 0; i < copies; i++) others.push(await idleCopy(done));
// Painted on the CPU, as the program paints its window.
const bareWindow = bare && spawn(bare, ['--idle'], {
  stdio: ['ignore', 'ignore', 'ignore'], env: { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
});
const home = newHome();
let driver;
try {
  driver = await Driver.start();
  await inSession(driver, program, async (s) => {
    const pid = await waitFor(() => programPid(driver), 'the program under the driver');
    const startButton = await waitFor(async () => (await find(s, 'button[aria-label="Start recording"]'))[0] ?? null,
      'the setup screen');
    await sleep(3000);
    await click(s, startButton);
    await waitForText(s, '.recording-badge', 'RECORDING', 'the recording screen');
    const cpu0 = cpuTicks([pid, ...descendants(pid)]);
    await sleep(seconds * 1000);
    const cpu = (cpuTicks([pid, ...descendants(pid)]) - cpu0) / TICKS_PER_SECOND;
    console.log(`recording ${seconds} s, ${copies} other ${copies === 1 ? 'copy' : 'copies'} of the program running`);
    console.log(`CPU of the program's processes over those seconds: ${cpu.toFixed(2)} s`);
    report([pid, ...descendants(pid)]);
    if (bareWindow) {
      console.log('\nthe bare WebKitGTK window with a static page, at the same moment:');
      report([bareWindow.pid, ...descendants(bareWindow.pid)]);
    }
    await click(s, (await find(s, 'button[aria-label="Stop recording"]'))[0]);
    await waitFor(() => s.run("return window.__tvApp.phase.value === 'confirm';"), 'the confirm form', 60000);
  }, { timeouts: { implicit: 0 } });
} finally {
  finish();
  driver?.stop();
  bareWindow?.kill();
  await Promise.allSettled(others.map((o) => o.run));
  for (const t of tones) t.kill();
  removeHome(home);
}
