// End to end: the real program under automation, kept the single instance of
// its identifier (TOLLIVANCE_AUTOMATION_SINGLE_INSTANCE=1), hears a second
// launch as the event "dock-reopen" in its page. Both launches use a session
// bus of their own, so no other program of the same identifier can meet them.
//   node reopen.e2e.mjs <path of tollivance-recorder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { Driver, waitFor } from './webdriver.mjs';
import { inSession, privateHome, removeHome, requireProgram } from './harness.mjs';

const [app] = process.argv.slice(2);
requireProgram(app, 'node reopen.e2e.mjs <program>');

// Resolves with `p` or rejects with `what` after `limitMs`.
function within(p, limitMs, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`gave up waiting for ${what}`)), limitMs); });
  return Promise.race([p, limit]).finally(() => clearTimeout(timer));
}

const exitOf = (child) => new Promise((resolve, reject) => {
  if (child.exitCode !== null) resolve(child.exitCode);
  child.on('exit', (code, signal) => resolve(signal ?? code));
  child.on('error', reject);
});

// Every process started from here (WebKitWebDriver, through it the first
// instance, and the second launch) gets this environment.
const home = privateHome('tv-reopen-e2e-');
process.env.TOLLIVANCE_AUTOMATION_SINGLE_INSTANCE = '1';
let bus;
let driver;

before(async () => {
  bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  const address = await within(new Promise((resolve, reject) => {
    bus.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(out.split('\n')[0].trim()); });
    bus.on('error', reject);
    bus.on('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  }), 10000, 'the session bus address');
  process.env.DBUS_SESSION_BUS_ADDRESS = address;
  driver = await Driver.start();
});

after(() => {
  driver?.stop();
  if (bus && bus.exitCode === null) bus.kill();
  removeHome(home);
});

test('a second launch makes the automated first instance emit dock-reopen with payload null', () => inSession(driver, app, async (s) => {
  await s.run(`window.__reopen = [];
    await __TV_IPC__.listen('dock-reopen', (e) => window.__reopen.push({ event: e.event, payload: e.payload }));
    return true;`);

  const second = spawn(app, [], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  second.stderr.on('data', (d) => { log += d; });
  let code;
  try {
    code = await within(exitOf(second), 30000, 'the second launch to end');
  } finally {
    if (second.exitCode === null && second.signalCode === null) second.kill('SIGKILL');
  }
  assert.equal(code, 0, `the second launch: ${log}`);

  const heard = await waitFor(async () => {
    const r = await s.execute('return window.__reopen');
    return r.length > 0 ? r : null;
  }, '"dock-reopen" in the first instance');
  assert.deepEqual(heard, [{ event: 'dock-reopen', payload: null }]);
}));
