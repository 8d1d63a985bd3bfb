// End to end: the framework's plug-ins in a real application window under the
// virtual display, called from the page through WebKitWebDriver.
//   node plugins.e2e.mjs <path of tv-plugins-testapp>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { Driver, waitFor } from './webdriver.mjs';
import { inSession, privateHome, removeHome, requireProgram } from './harness.mjs';

const app = process.argv[2];
requireProgram(app, 'node plugins.e2e.mjs <testapp>');

// This run's data folder, URL opener stand-in and start log.
const home = privateHome('tv-plugins-e2e-');
const openerLog = path.join(home, 'opened');
const opener = path.join(home, 'opener');
fs.writeFileSync(opener, `#!/bin/sh\nfor a in "$@"; do printf '%s\\0' "$a"; done >> "${openerLog}"\nprintf '\\n' >> "${openerLog}"\n`, { mode: 0o700 });
process.env.TOLLIVANCE_URL_OPENER = opener;
const pidLog = path.join(home, 'pids');
process.env.TV_PID_LOG = pidLog;

let driver;
before(async () => { driver = await Driver.start(); });
after(() => {
  driver?.stop();
  // Any instance still running (a relaunched one) ends with the test.
  for (const pid of starts()) { try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ } }
  removeHome(home);
});

function starts() {
  return fs.existsSync(pidLog) ? fs.readFileSync(pidLog, 'utf8').split('\n').filter(Boolean).map(Number) : [];
}
function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code !== 'ESRCH'; }
}
function openedRuns() {
  if (!fs.existsSync(openerLog)) return [];
  return fs.readFileSync(openerLog, 'utf8').split('\n').filter((l) => l.length).map((l) => l.split('\0').slice(0, -1));
}

const withSession = (fn) => inSession(driver, app, fn, {
  ready: (s) => waitFor(() => s.execute('return !!window.__TV_IPC__;'), 'the page interface'),
});

const invoke = (s, cmd, args = {}) => s.settle('return await window.__TV_IPC__.invoke(args[0], args[1]);', cmd, args);

test('settings written by the page survive a restart of the program', async () => {
  const open = { path: 'session-defaults.json', options: { defaults: {}, autoSave: true } };
  await withSession(async (s) => {
    const rid = await invoke(s, 'plugin:store|load', open);
    assert.ok(rid.ok, rid.e);
    assert.deepEqual(await invoke(s, 'plugin:store|get', { rid: rid.v, key: 'themeMode' }), { ok: true, v: [null, false] });
    assert.ok((await invoke(s, 'plugin:store|set', { rid: rid.v, key: 'themeMode', value: 'dark' })).ok);
    const bad = await invoke(s, 'plugin:store|load', { path: '../outside.json' });
    assert.equal(bad.ok, false);
    assert.match(bad.e, /is not allowed/);
  });
  await withSession(async (s) => {
    const rid = await invoke(s, 'plugin:store|load', open);
    assert.deepEqual(await invoke(s, 'plugin:store|get', { rid: rid.v, key: 'themeMode' }), { ok: true, v: ['dark', true] });
  });
  assert.ok(!fs.existsSync(path.join(home, 'data', 'outside.json')));
});

test('the opener gets allowed URLs unchanged as one argument and never sees refused ones', () => withSession(async (s) => {
  const urls = ['https://example.com/a?b=1&c=2', 'mailto:tutor@example.com', 'tel:+15551234567',
    'https://example.com/;echo x;$(touch /tmp/tv-e2e-pwned) "q"'];
  for (const url of urls) assert.deepEqual(await invoke(s, 'plugin:opener|open_url', { url }), { ok: true, v: null }, url);
  for (const url of ['file:///etc/passwd', 'javascript:alert(1)']) {
    const r = await invoke(s, 'plugin:opener|open_url', { url });
    assert.equal(r.ok, false, url);
    assert.match(r.e, /not allowed to open url/);
  }
  assert.match((await invoke(s, 'plugin:opener|open_path', { path: '/etc' })).e, /not allowed/);
  // A link that asks for a new window takes the same road.
  await s.execute(`const a = document.createElement('a'); a.id = 'pop'; a.target = '_blank';
    a.href = 'https://example.com/new-window'; a.textContent = 'pop'; document.body.appendChild(a);`);
  const el = await s.cmd('POST', '/element', { using: 'css selector', value: '#pop' });
  await s.cmd('POST', `/element/${Object.values(el)[0]}/click`, {});
  await waitFor(() => openedRuns().length === urls.length + 1, 'the new-window request at the opener');
  assert.deepEqual(openedRuns(), [...urls, 'https://example.com/new-window'].map((u) => [u]));
  assert.ok(!fs.existsSync('/tmp/tv-e2e-pwned'));
}));

test('window commands act on the window and focus changes reach the page', () => withSession(async (s) => {
  await s.run(`window.focusEvents = [];
    await window.__TV_IPC__.listen('window-focus-changed', (m) => window.focusEvents.push(m.payload));`);
  const w = (cmd, args = {}) => invoke(s, `plugin:window|${cmd}`, { label: 'main', ...args });
  // Before any window command: the window manager takes the focus away. The
  // window is minimised by the id of the active window, not found by a search:
  // xdotool's search reads every window on the display and exits with BadWindow
  // when any of them (a helper window of a client) is destroyed meanwhile.
  const active = () => {
    try {
      const id = execFileSync('xdotool', ['getactivewindow'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
      const name = execFileSync('xdotool', ['getwindowname', id], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
      return name === 'Plug-in Test' && id;
    } catch { return false; }  // no active window yet, or it went away while asked
  };
  const ours = await waitFor(active, 'the window to have the focus');
  execFileSync('xdotool', ['windowminimize', ours]);
  await waitFor(async () => (await s.execute('return window.focusEvents;')).includes(false), 'the focus-lost event');
  assert.ok((await w('unminimize')).ok);
  assert.ok((await w('set_focus')).ok);
  await waitFor(async () => (await s.execute('return window.focusEvents;')).at(-1) === true, 'the focus-gained event');

  // As the ribbon mode does: the title bar goes first (the window's own title bar
  // would hold it at the width of its buttons), then the pill's size.
  assert.ok((await w('set_decorations', { value: false })).ok);
  assert.ok((await w('set_size', { value: { Logical: { width: 36, height: 76 } } })).ok);
  const pill = async () => JSON.stringify((await w('inner_size')).v) === '{"height":76,"width":36}';
  await waitFor(pill, 'the pill size').catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify((await w('inner_size')).v)}`);
  });
  assert.equal((await w('is_resizable')).v, false);
  const monitors = await w('available_monitors');
  assert.ok(monitors.ok && monitors.v.length >= 1, JSON.stringify(monitors));
  assert.deepEqual(Object.keys(monitors.v[0]).sort(), ['name', 'position', 'scaleFactor', 'size', 'workArea']);
  assert.match((await w('set_resizable', { value: true })).e, /not allowed/);
  assert.equal((await invoke(s, 'plugin:updater|check')).e,
    'updates cannot be verified: this build has no update signing key');
}));

test('restart starts a new process and the old one ends', () => withSession(async (s) => {
  const pid = (await invoke(s, 'pid')).v;
  assert.ok(Number.isInteger(pid));
  s.settle("window.__TV_IPC__.invoke('plugin:process|restart'); return null;").catch(() => {});
  await waitFor(() => !alive(pid), 'the old process to end');
  await waitFor(() => starts().some((p) => p !== pid && alive(p)), 'a new process');
  assert.equal(starts().at(-1) !== pid, true);
}));
