// What the end-to-end test files share: the checks of their command line and of
// the display, a private folder per run, tones on the sound server, sessions on
// the program under WebKitWebDriver and its commands called from the page.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from './webdriver.mjs';

// Throws unless `program` exists (with the test file's `usage`) and a display is there.
export function requireProgram(program, usage) {
  if (!program || !fs.existsSync(program)) throw new Error(`usage: ${usage}; not found: ${program}`);
  if (!process.env.DISPLAY) throw new Error('no display: run inside scripts/with-env');
}

// A fresh folder for this run, named after `prefix`; the program, started through
// the driver, keeps its web storage in <home>/data and, with `tmp`, its artifacts
// under <home>/tmp (made 0700, as the program requires).
export function privateHome(prefix, { tmp = false } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.env.XDG_DATA_HOME = path.join(home, 'data');
  if (tmp) {
    process.env.TMPDIR = path.join(home, 'tmp');
    fs.mkdirSync(process.env.TMPDIR, { mode: 0o700 });
  }
  return home;
}

export const removeHome = (home) => fs.rmSync(home, { recursive: true, force: true });

// A signed-in user in `home` (made by privateHome): the stored credentials, all
// that the program's sign-in check reads, under <home>/config; with `primed`, the
// first-run priming already gone through. The service address is one nothing
// answers on, so nothing here may reach a real service.
export function signedInUser(home, {
  primed = false,
  token = 'tvdt_e2e-not-a-real-token',
  user = { id: 'user-1', name: 'Test Tutor', email: 'tutor@example.test', image: null },
} = {}) {
  process.env.XDG_CONFIG_HOME = path.join(home, 'config');
  const credentialsDir = path.join(process.env.XDG_CONFIG_HOME, 'com.tollivance.recorder');
  fs.mkdirSync(credentialsDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(credentialsDir, 'credentials.json'), JSON.stringify({ token, user }), { mode: 0o600 });
  if (primed) {
    const settingsDir = path.join(home, 'data', 'com.tollivance.recorder');
    fs.mkdirSync(settingsDir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(settingsDir, 'session-defaults.json'), JSON.stringify({ permissionsPrimed: true }),
      { mode: 0o600 });
  }
  process.env.TOLLIVANCE_API_URL = 'http://127.0.0.1:9';
}

// A sine tone of `freq` Hz (amplitude 0.5) into `sink` until the process is killed.
export function playTone(sink, freq) {
  const p = spawn('pacat', ['--playback', `--device=${sink}`, '--format=float32le', '--rate=48000',
    '--channels=1', '--latency-msec=20'], { stdio: ['pipe', 'ignore', 'inherit'] });
  let phase = 0;
  const chunk = () => {
    const b = Buffer.alloc(4800 * 4);
    for (let i = 0; i < 4800; i++, phase++) b.writeFloatLE(0.5 * Math.sin(2 * Math.PI * freq * phase / 48000), i * 4);
    return b;
  };
  const pump = () => { while (p.stdin.writable && p.stdin.write(chunk())); };
  p.stdin.on('drain', pump);
  p.stdin.on('error', () => {});
  pump();
  return p;
}

// Launches `program` through `driver`, runs `fn(session)` and closes the session
// whatever happens. Script and page-load limits are 30 s unless `timeouts` says
// otherwise; `ready(session)` is awaited before `fn`.
export async function inSession(driver, program, fn, { timeouts = {}, ready } = {}) {
  const s = await driver.newSession(program);
  try {
    await s.setTimeouts({ script: 30000, pageLoad: 30000, ...timeouts });
    if (ready) await ready(s);
    return await fn(s);
  } finally {
    await s.close().catch(() => {});
  }
}

// Calls command `cmd` from the page; answers {ok: true, v} or {ok: false, e}.
export const invoke = (s, cmd, args) =>
  s.settle(`return await __TV_IPC__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args ?? {})})`);

// Elements through WebDriver: found by CSS, clicked with real input events.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// A lookup that meets an element the page removes meanwhile is refused as
// stale; it looks again in the changed page.
export async function find(s, css) {
  for (let attempt = 1; ; attempt++) {
    try {
      return (await s.cmd('POST', '/elements', { using: 'css selector', value: css })).map((e) => e[ELEMENT]);
    } catch (e) {
      if (attempt >= 5 || !/stale element/i.test(String(e?.message))) throw e;
    }
  }
}
export const textOf = (s, id) => s.cmd('GET', `/element/${id}/text`);
export const click = (s, id) => s.cmd('POST', `/element/${id}/click`, {});
// Types `text` into the element as key presses.
export const typeInto = (s, id, text) => s.cmd('POST', `/element/${id}/value`, { text });
// Presses and releases `key` (a WebDriver key code such as '\uE00C', Escape)
// wherever the focus is.
export const pressKey = (s, key) => s.cmd('POST', '/actions', {
  actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
});
// The first element matching `css` whose text is `text`, once there is one.
export const waitForText = (s, css, text, what, limitMs) => waitFor(async () => {
  for (const id of await find(s, css)) {
    if ((await textOf(s, id).catch(() => null)) === text) return id;
  }
  return null;
}, what ?? `"${text}" in ${css}`, limitMs);

// Starts the local service (`devService`, the tollivance-dev-service program) on a
// port the system picks, storing under `storage`, with any `args` added; answers
// {child, base} once it listens, and with `control` also `control`, its control
// routes (serviceControl). Its stderr goes to the test's.
export function startDevService(devService, storage, { args = [], control = false, limitMs = 15000 } = {}) {
  const tokenFile = path.join(storage, 'control-token');
  if (control) args = [...args, '--control-token-file', tokenFile];
  return new Promise((resolve, reject) => {
    const child = spawn(devService, ['--port', '0', '--storage', storage, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
    let text = '';
    const timer = setTimeout(() => reject(new Error(`the local service did not start in ${limitMs} ms: ${text}`)), limitMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the local service exited with ${code}: ${text}`)); });
    child.stderr.on('data', (chunk) => {
      process.stderr.write(chunk);
      text += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve({ child, base: m[1], ...(control ? { control: serviceControl(m[1], tokenFile) } : {}) });
      }
    });
  });
}

// The control routes of the local service at `base`, whose control token is in
// `tokenFile`: `billing(patch)` scripts its billing state, `report()` reads it
// back, `deviceToken()` issues a device token it accepts, `requests(route)`
// lists what one of the page's routes received ("balance", "refill",
// "preflight", "telemetry", ...).
export function serviceControl(base, tokenFile) {
  const call = async (method, route, body) => {
    const token = fs.readFileSync(tokenFile, 'utf8').trim();
    const r = await fetch(base + route, {
      method,
      headers: { authorization: `Bearer ${token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${await r.text()}`);
    return r.status === 204 ? null : r.json();
  };
  return {
    billing: (patch) => call('POST', '/control/billing', patch),
    report: () => call('GET', '/control/billing'),
    deviceToken: async () => (await call('POST', '/control/tokens')).token,
    requests: (route) => call('GET', `/control/requests/${route}`),
  };
}

// The program's window title, from the manifest.
const TITLE = JSON.parse(fs.readFileSync(new URL('../../frontend/manifest/app.config.json', import.meta.url), 'utf8'))
  .app.windows[0].title;

// Our visible top-level window as the X server has it (a search can fail while
// another window goes away meanwhile: it is tried again).
// The X window of the program's main window.
export function programWindow() {
  return waitFor(() => {
    try {
      const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${TITLE}$`], {
        encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
      }).trim().split('\n').filter(Boolean);
      return ids.at(-1) ?? false;
    } catch {
      return false;
    }
  }, 'the program window on the display');
}

// Writes the window's picture as the screen shows it (title bar included) to
// `file`, two frames after the last change so that it shows the current state
// and not the previous frame. The picture comes from the X server: the web
// view paints without GL compositing, and in that mode WebDriver's own
// screenshot command never answers.
export async function saveScreenshot(s, file) {
  await s.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
  saveWindowPicture(await programWindow(), file);
}

// Writes the picture of the X window `id` as the screen shows it to `file`.
export function saveWindowPicture(id, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('import', ['-window', String(id), file], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// The pixels of the page's area `rect` ({x, y, width, height} in CSS pixels of
// the viewport, on a screen of scale 1) as the screen shows them, two frames
// after the last change: 8-bit RGB, row by row. The window's picture holds the frame's title bar above the
// page and its border around it; the page sits at the picture's bottom, centred.
export async function pagePixels(s, rect) {
  const [w, h] = await s.run(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return [window.innerWidth, window.innerHeight];`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-page-pixels-'));
  try {
    const picture = path.join(dir, 'window.png');
    saveWindowPicture(await programWindow(), picture);
    const [pw, ph] = execFileSync('identify', ['-format', '%w %h', picture], { encoding: 'utf8' }).split(' ').map(Number);
    const border = (pw - w) / 2;
    const x = Math.round(border + rect.x);
    const y = Math.round(ph - border - h + rect.y);
    return execFileSync('convert', [picture, '-crop', `${rect.width}x${rect.height}+${x}+${y}`, '+repage', '-depth', '8',
      'rgb:-']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A private sound server (scripts/lib/sound-server.sh: the outputs tv_out and
// tv_micfeed, the microphone tv_mic) with its socket at `<dir>/pulse/native`,
// the address `soundServerAddress(dir)` names before anything listens there.
// Answers {stop()} once the server answers; stop() ends it and its streams.
export const soundServerAddress = (dir) => `unix:${path.join(dir, 'pulse', 'native')}`;
export function startSoundServer(dir, { limitMs = 20000 } = {}) {
  const lib = new URL('../../scripts/lib/sound-server.sh', import.meta.url).pathname;
  // The shell keeps the server's stream ids and stops them all when its input ends.
  const script = '. "$1"; tv_sound_server_start "$2" || exit 1; echo ready; read -r _; tv_sound_server_stop "$2"';
  // Away from the session bus, where the environment's own server holds the
  // sound server's name.
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };
  const child = spawn('bash', ['-c', script, 'sound-server', lib, dir], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((r) => child.on('exit', r));
  const stop = async () => {
    child.stdin.end();
    await ended;
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.stdin.end();
      reject(new Error(`the sound server did not start in ${limitMs} ms`));
    }, limitMs);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the sound server did not start: ${code}`)); });
    child.stdout.on('data', (chunk) => {
      if (String(chunk).includes('ready')) {
        clearTimeout(timer);
        resolve({ stop });
      }
    });
  });
}
