// End to end: the real program in a window under the virtual display, driven
// through WebKitWebDriver: the command dispatcher's answers and managed state.
//   node shell.e2e.mjs <path of tollivance-recorder> <source folder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Driver } from './webdriver.mjs';
import { execFileSync } from 'node:child_process';
import { inSession, invoke, privateHome, programWindow, removeHome, requireProgram } from './harness.mjs';

const [app, sourceDir] = process.argv.slice(2);
requireProgram(app, 'node shell.e2e.mjs <program> <source folder>');
if (!sourceDir || !fs.existsSync(path.join(sourceDir, 'src/app/dispatcher.cpp'))) {
  throw new Error(`source folder not found: ${sourceDir}`);
}

// The commands of the table that no subsystem binds in this build, read from the
// sources: the table in the dispatcher, the bindings in the routes files.
function unboundCommands() {
  const lib = path.join(sourceDir, 'src/app');
  const table = fs.readFileSync(path.join(lib, 'dispatcher.cpp'), 'utf8');
  const names = [...table.matchAll(/^\s*\{"([a-z_]+)",\s*[SX],/gm)].map((m) => m[1]);
  assert.equal(names.length, 43, 'the command table as read from the dispatcher');
  const bound = new Set();
  for (const f of fs.readdirSync(lib).filter((f) => /^routes_.*\.cpp$/.test(f))) {
    const text = fs.readFileSync(path.join(lib, f), 'utf8');
    for (const m of text.matchAll(/\bbind(?:_deferred)?\(\s*"([a-z_]+)"/g)) bound.add(m[1]);
  }
  return names.filter((n) => !bound.has(n));
}

const home = privateHome('tv-shell-e2e-');
let driver;

before(async () => { driver = await Driver.start(); });
after(() => {
  driver?.stop();
  removeHome(home);
});

const withSession = (fn) => inSession(driver, app, fn);

test('unknown commands, argument errors and commands without their subsystem', () => withSession(async (s) => {
  assert.deepEqual(await invoke(s, 'no_such_command'), { ok: false, e: 'Command no_such_command not found' });
  assert.deepEqual(await invoke(s, 'Arm_Session_Limit', { sessionId: 'x' }),
    { ok: false, e: 'Command Arm_Session_Limit not found' });
  assert.deepEqual(await invoke(s, 'stop_mic_capture', { epoch: 1 }), {
    ok: false,
    e: 'invalid args `sessionId` for command `stop_mic_capture`: command stop_mic_capture missing required key sessionId',
  });
  // Commands without arguments and without effects outside the program; the
  // ones whose subsystem is missing answer so.
  const harmless = ['check_mic_permission', 'stop_mic_monitor', 'list_mic_devices', 'check_permission',
    'get_device_token', 'get_api_base', 'check_auth_status', 'main_thread_barrier', 'cancel_pill_drag'];
  for (const name of unboundCommands().filter((n) => harmless.includes(n))) {
    assert.deepEqual(await invoke(s, name),
      { ok: false, e: `Command ${name} is not available: its subsystem is not part of this build` }, name);
  }
  // The barrier of the overlay commands, through the real main loop and window.
  assert.deepEqual(await invoke(s, 'main_thread_barrier'), { ok: true, v: null });
}));

test('the session limit is managed state of the running program', () => withSession(async (s) => {
  assert.deepEqual(await invoke(s, 'arm_session_limit', { sessionId: 'e2e-1' }),
    { ok: true, v: { sessionId: 'e2e-1', generation: 1, phase: 'armed' } });
  assert.deepEqual(await invoke(s, 'get_session_limit_state', { sessionId: 'e2e-1', generation: 1 }),
    { ok: true, v: { sessionId: 'e2e-1', generation: 1, phase: 'armed' } });
  assert.deepEqual(await invoke(s, 'arm_session_limit', { sessionId: '' }),
    { ok: false, e: 'session-limit session id is required' });
  assert.deepEqual(await invoke(s, 'disarm_session_limit', { sessionId: 'e2e-1', generation: 1 }), { ok: true, v: true });
  assert.deepEqual(await invoke(s, 'get_session_limit_state', { sessionId: 'e2e-1', generation: 1 }), { ok: true, v: null });
}));

test('the plug-ins are in place', () => withSession(async (s) => {
  // The test build carries no update signing key: the updater refuses to
  // check (and so never asks the update host) rather than offer what it could
  // not verify.
  assert.deepEqual(await invoke(s, 'plugin:updater|check'),
    { ok: false, e: 'updates cannot be verified: this build has no update signing key' });
  assert.deepEqual(await invoke(s, 'plugin:updater|download_and_install', { rid: 1 }),
    { ok: false, e: 'download_and_install is not offered: download, then install' });
  assert.equal((await invoke(s, 'plugin:app|version')).v, '2.4.10');
}));

test("the window carries the manifest's icon", () => withSession(async () => {
  const id = await programWindow();
  const icon = execFileSync('xprop', ['-id', String(id), '_NET_WM_ICON'], { encoding: 'utf8' });
  // xprop draws the icon it finds: its first line gives the size.
  assert.match(icon.split('\n')[0], /^_NET_WM_ICON\(CARDINAL\) = \s*Icon \(32 x 32\):$/);
}));
