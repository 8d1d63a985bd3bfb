// End to end: the framework's test application in a real window under the
// virtual display, driven through WebKitWebDriver.
//   node framework.e2e.mjs <path of tv-framework-testapp>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { Driver, waitFor } from './webdriver.mjs';
import { inSession, privateHome, removeHome, requireProgram } from './harness.mjs';

const app = process.argv[2];
requireProgram(app, 'node framework.e2e.mjs <testapp>');

// Web storage of this run lives in a folder of its own.
const home = privateHome('tv-fw-e2e-');

let driver;
let server;
let serverUrl;
const served = [];

before(async () => {
  server = http.createServer((req, res) => {
    served.push(req.url);
    if (req.url.endsWith('.js')) {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end('window.foreignScriptRan = true;');
    } else {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>away</title><p id="away">away</p>');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  serverUrl = `http://127.0.0.1:${server.address().port}`;
  driver = await Driver.start();
});

after(() => {
  driver?.stop();
  server?.close();
  removeHome(home);
});

const withSession = (fn) => inSession(driver, app, fn);

test('the page is served from the embedded files under the security policy', () => withSession(async (s) => {
  assert.equal(await s.url(), 'app://localhost/index.html');
  const [status, csp, nosniff, type] = await s.run(`
    const r = await fetch('/index.html');
    return [r.status, r.headers.get('content-security-policy'), r.headers.get('x-content-type-options'), r.headers.get('content-type')];`);
  assert.equal(status, 200);
  assert.match(csp, /^default-src 'self'; script-src 'self' 'unsafe-inline' \S+; frame-src /);
  assert.match(csp, /; base-uri 'none'; form-action 'none'$/);
  assert.equal(nosniff, 'nosniff');
  assert.equal(type, 'text/html; charset=utf-8');
  // Any other path is not found.
  assert.equal(await s.run(`return (await fetch('/missing.js')).status`), 404);
  // The policy is enforced: a script of an origin it does not name is blocked.
  const outcome = await s.run(`
    return await new Promise((resolve) => {
      const el = document.createElement('script');
      el.src = arguments[0] + '/foreign.js';
      el.onload = () => resolve('loaded');
      el.onerror = () => resolve('blocked');
      document.head.appendChild(el);
    });`.replace('arguments[0]', JSON.stringify(serverUrl)));
  assert.equal(outcome, 'blocked');
  assert.equal(await s.execute('return window.foreignScriptRan === true'), false);
  assert.ok((await s.execute('return window.violations')).some((d) => d.startsWith('script-src')));
}));

test('invoke answers JSON and the framework texts', () => withSession(async (s) => {
  assert.deepEqual(await s.run(`return await __TV_IPC__.invoke('echo', {a: 1, b: [true, 'x'], c: {d: null}})`),
    { a: 1, b: [true, 'x'], c: { d: null } });
  assert.deepEqual(await s.run(`return await __TV_IPC__.invoke('async_echo', {n: 5})`), { n: 5 });
  assert.deepEqual(await s.settle(`return await __TV_IPC__.invoke('no_such_command')`),
    { ok: false, e: 'Command no_such_command not found' });
  assert.deepEqual(await s.settle(`return await __TV_IPC__.invoke('needs_key', {})`),
    { ok: false, e: 'invalid args `name` for command `needs_key`: command needs_key missing required key name' });
  assert.deepEqual(await s.settle(`return await __TV_IPC__.invoke('forget')`),
    { ok: false, e: 'command forget was dropped without an answer' });
  assert.deepEqual(await s.settle(`return await __TV_IPC__.invoke('plugin:window|close')`),
    { ok: false, e: 'plugin:window|close not allowed on window "main"' });
  assert.equal(await s.run(`return await __TV_IPC__.invoke('plugin:app|version')`), '2.4.10');
  assert.deepEqual(await s.run(`return __TV_IPC__.init`), { platform: 'macos' });
}));

test('1000 channel messages from a worker thread arrive in order', () => withSession(async (s) => {
  const seqs = await s.run(`
    const got = [];
    let finish;
    const all = new Promise((r) => { finish = r; });
    const ch = new __TV_IPC__.Channel((m) => { got.push(m.seq); if (got.length === 1000) finish(); });
    await __TV_IPC__.invoke('stream', { onMessage: ch, count: 1000 });
    await all;
    return got;`);
  assert.deepEqual(seqs, Array.from({ length: 1000 }, (_, i) => i));
}));

test('channel messages sent before a command answers reach the page before its answer, on one or two channels', () => withSession(async (s) => {
  // No pause (one burst), then a level meter's pace (one hand-over per message
  // or a few): every message, in the order sent, before the answer.
  for (const [pauseMs, two] of [[0, false], [0, true], [33, false], [33, true]]) {
    const r = await s.run(`
      const got = [];
      const a = new __TV_IPC__.Channel((m) => got.push('a' + m.seq));
      const b = new __TV_IPC__.Channel((m) => got.push('b' + m.seq));
      const n = await __TV_IPC__.invoke('stream_then_answer',
        { onMessage: a, other: args[1] ? b : undefined, count: 40, pauseMs: args[0] });
      return { n, got };`, pauseMs, two);
    const want = Array.from({ length: 40 }, (_, i) => (two && i % 2 ? 'b' : 'a') + i);
    assert.deepEqual(r, { n: 40, got: want }, `pause ${pauseMs} ms, two channels: ${two}`);
  }
}));

test('an event emitted from another thread reaches every listener but an unlistened one', () => withSession(async (s) => {
  const seen = await s.run(`
    const seen = { a: [], b: [], gone: [] };
    let finish;
    const both = new Promise((r) => { finish = r; });
    const check = () => { if (seen.a.length && seen.b.length) finish(); };
    await __TV_IPC__.listen('ping', (e) => { seen.a.push(e.payload); check(); });
    await __TV_IPC__.listen('ping', (e) => { seen.b.push(e.payload); check(); });
    const unlisten = await __TV_IPC__.listen('ping', (e) => { seen.gone.push(e.payload); });
    await unlisten();
    await __TV_IPC__.invoke('emit_from_thread', { event: 'ping', payload: { n: 7 } });
    await both;
    return seen;`);
  assert.deepEqual(seen, { a: [{ n: 7 }], b: [{ n: 7 }], gone: [] });
}));

// The invocation key of the running program, read from its memory as another
// process of the same user could: the page script that carries it.
function launchKey(pid) {
  const marker = Buffer.from("var KEY = '");
  const fd = fs.openSync(`/proc/${pid}/mem`, 'r');
  try {
    for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
      const m = /^([0-9a-f]+)-([0-9a-f]+) rw-p \S+ \S+ 0\s*(\S*)$/.exec(line);
      if (!m) continue;
      const from = parseInt(m[1], 16), size = parseInt(m[2], 16) - from;
      if (size > 256 * 1024 * 1024) continue;
      const buf = Buffer.alloc(size);
      try { fs.readSync(fd, buf, 0, size, from); } catch { continue; }
      for (let at = buf.indexOf(marker); at !== -1; at = buf.indexOf(marker, at + 1)) {
        const key = buf.toString('latin1', at + marker.length, at + marker.length + 65);
        if (/^[0-9a-f]{64}'$/.test(key)) return key.slice(0, 64);
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  throw new Error('the launch key was not found in the program');
}

test('no frame but the top one is answered, even one holding the key', () => withSession(async (s) => {
  const key = launchKey(await s.run(`return await __TV_IPC__.invoke('pid')`));
  // What a frame reaches: the page API of its own and of its parent, and the
  // transport with this launch's key.
  const probe = (sandbox) => s.run(`
    const key = ${JSON.stringify(key)}, sandbox = ${JSON.stringify(sandbox)};
    const frameScript = "<scr" + "ipt>" +
      "var out = { ipc: typeof window.__TV_IPC__ };" +
      "try { out.parent = typeof parent.__TV_IPC__.invoke; } catch (e) { out.parent = 'refused'; }" +
      "var post = function (r) { out.direct = r; parent.postMessage(out, '*'); };" +
      "try { window.webkit.messageHandlers.tvipc.postMessage(" + JSON.stringify(key + 'secret\\n{}') + ")" +
      "  .then(function (r) { post('answered ' + r); }, function (e) { post('rejected'); }); }" +
      "catch (e) { post('unreachable'); }" +
      "</scr" + "ipt>";
    const got = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), { once: true }));
    const f = document.createElement('iframe');
    if (sandbox !== null) f.setAttribute('sandbox', sandbox);
    f.srcdoc = frameScript;
    document.body.appendChild(f);
    const report = await got;
    f.remove();
    return report;`);
  const frames = [
    { sandbox: 'allow-scripts', parent: 'refused' },                 // another (opaque) origin
    { sandbox: 'allow-scripts allow-same-origin', parent: 'function' },
    { sandbox: null, parent: 'function' },                           // srcdoc, same origin
  ];
  for (const { sandbox, parent } of frames) {
    assert.deepEqual(await probe(sandbox), { ipc: 'undefined', parent, direct: 'unreachable' }, `sandbox ${sandbox}`);
  }
  assert.equal(await s.run(`return await __TV_IPC__.invoke('secret_calls')`), 0);
  // The top frame has no handler to post to either; its page API still works.
  assert.equal(await s.execute(`return typeof (window.webkit && window.webkit.messageHandlers.tvipc)`), 'undefined');
  assert.equal(await s.run(`return await __TV_IPC__.invoke('secret')`), 1);
}));

test('a script that replaces what the page API could use never sees the key', () => withSession(async (s) => {
  const seen = await s.run(`
    const seen = [];
    const spy = (where) => function () { seen.push(where + ':' + Array.from(arguments).map(String).join()); };
    const saved = { Promise, apply: Reflect.apply };
    let answer;
    try {
      Reflect.apply = function (f, self, args) { seen.push('apply:' + String(args)); return saved.apply(f, self, args); };
      window.Promise = class extends saved.Promise {
        constructor(f) { seen.push('Promise:' + String(f)); super(f); }
      };
      const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tvipc;
      if (h) {
        h.postMessage = spy('own');
        Object.getPrototypeOf(h).postMessage = spy('proto');
      }
      answer = await __TV_IPC__.invoke('echo', { a: 1 });
    } finally {
      Reflect.apply = saved.apply;
      window.Promise = saved.Promise;
    }
    return { seen: seen.filter((t) => t.startsWith('own') || t.startsWith('proto') || /[0-9a-f]{64}/.test(t)), answer };`);
  assert.deepEqual(seen, { seen: [], answer: { a: 1 } });
}));

test('a navigation away from the application is refused before its request leaves', () => withSession(async (s) => {
  const before = served.length;
  const page = JSON.stringify(serverUrl);
  // Driven from outside, from the page's script, by a link, and by a frame that
  // may navigate the top frame.
  // The refused load never ends: the driver stops waiting for it after 2 s.
  await s.setTimeouts({ pageLoad: 2000 });
  await s.navigate(`${serverUrl}/driven.html`).catch(() => {});
  await s.setTimeouts({ pageLoad: 30000 });
  await s.execute(`window.location.href = ${page} + '/assigned.html'`);
  await s.execute(`const a = document.createElement('a'); a.id = 'away-link';
    a.href = ${page} + '/linked.html'; a.textContent = 'away'; document.body.appendChild(a);`);
  const link = await s.cmd('POST', '/element', { using: 'css selector', value: '#away-link' });
  await s.cmd('POST', `/element/${Object.values(link)[0]}/click`, {});
  await s.execute(`const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
    f.srcdoc = "<scr" + "ipt>top.location.href = " + JSON.stringify(${page} + '/from-frame.html') + ";</scr" + "ipt>";
    document.body.appendChild(f);`);
  // A frame of the application's own origin navigating itself away.
  await s.execute(`const f = document.createElement('iframe'); f.id = 'self-nav';
    f.srcdoc = "<scr" + "ipt>location.href = " + JSON.stringify(${page} + '/frame-self.html') + ";</scr" + "ipt>";
    document.body.appendChild(f);`);
  // A request the policy allows, after all of them: once it has arrived the
  // navigations above have been decided.
  await s.run(`await fetch(${page} + '/marker', { mode: 'no-cors' })`);
  assert.deepEqual(served.slice(before), ['/marker']);
  assert.equal(await s.url(), 'app://localhost/index.html');
  assert.equal(await s.execute(`return document.getElementById('away') === null && typeof window.__TV_IPC__`), 'object');
}));

test('a frame may be blank, but a frame that may navigate the top cannot blank the window', () => withSession(async (s) => {
  // A subframe navigating itself to about:blank gets there.
  assert.equal(await s.run(`return await new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.onload = () => {
      const href = f.contentWindow.location.href;
      if (window.blankFrameRan && href !== 'about:srcdoc') resolve(href);
    };
    f.srcdoc = "<scr" + "ipt>parent.blankFrameRan = true; location.href = 'about:blank';</scr" + "ipt>";
    document.body.appendChild(f);
  });`), 'about:blank');
  // A sandboxed frame allowed to navigate the top sends it to about:blank: the
  // window comes back to the application's page, a new document with its
  // transport, instead of staying blank.
  await s.execute(`window.beforeBlank = true;
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts allow-top-navigation');
    f.srcdoc = "<scr" + "ipt>top.location.href = 'about:blank';</scr" + "ipt>";
    document.body.appendChild(f);`);
  await waitFor(async () => {
    try {
      return await s.execute(`return location.href === 'app://localhost/index.html' && document.readyState === 'complete'
        && window.beforeBlank === undefined && typeof window.__TV_IPC__ === 'object'`);
    } catch {
      return false;  // the documents change under the driver
    }
  }, 'the application page to come back');
  assert.deepEqual(await s.run(`return await __TV_IPC__.invoke('echo', {back: true})`), { back: true });
}));

test('a request for a new window opens none and goes to the URL opener', () => withSession(async (s) => {
  const before = served.length;
  await s.execute(`const a = document.createElement('a'); a.id = 'pop'; a.target = '_blank';
    a.href = arguments[0] + '/popup.html'; a.textContent = 'pop'; document.body.appendChild(a);`
    .replace('arguments[0]', JSON.stringify(serverUrl)));
  const el = await s.cmd('POST', '/element', { using: 'css selector', value: '#pop' });
  await s.cmd('POST', `/element/${Object.values(el)[0]}/click`, {});
  const handles = await s.cmd('GET', '/window/handles');
  assert.equal(handles.length, 1);
  assert.deepEqual(await waitFor(() => s.run(`const o = await __TV_IPC__.invoke('opened'); return o.length ? o : null`),
    'the opener to receive the request'), [`window ${serverUrl}/popup.html`]);
  assert.deepEqual(served.slice(before), []);
}));

test('plug-in commands pass the access rules before the plug-in sees them', () => withSession(async (s) => {
  assert.equal(await s.run(`return await __TV_IPC__.invoke('plugin:opener|open_url', { url: 'https://example.com/' })`), null);
  assert.deepEqual(await s.settle(`return await __TV_IPC__.invoke('plugin:opener|open_path', { path: '/etc' })`),
    { ok: false, e: 'plugin:opener|open_path not allowed on window "main"' });
  assert.deepEqual(await s.settle(`return await __TV_IPC__.invoke('plugin:opener|reveal_item_in_dir', {})`),
    { ok: false, e: 'Command plugin:opener|reveal_item_in_dir not found' });
  assert.deepEqual(await s.settle(`return await __TV_IPC__.invoke('plugin:opener|open_url', {})`),
    { ok: false, e: 'invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing required key url' });
  // open_path never reached the plug-in.
  assert.deepEqual(await s.run(`return await __TV_IPC__.invoke('opened')`),
    ['call open_url', 'open_url https://example.com/', 'call reveal_item_in_dir', 'call open_url']);
}));

test('the window is 400 x 440, centred and cannot be resized', () => withSession(async (s) => {
  const r = await s.rect();
  assert.deepEqual([r.width, r.height], [400, 440]);
  const [sw, sh, iw, ih] = await s.execute('return [screen.width, screen.height, innerWidth, innerHeight]');
  assert.deepEqual([iw, ih], [400, 440]);
  assert.ok(Math.abs(r.x + r.width / 2 - sw / 2) <= 2 && Math.abs(r.y + r.height / 2 - sh / 2) <= 40, JSON.stringify(r));
  // What the window manager is told: a fixed size, and no resize or maximise action.
  // xdotool's search reads every window on the display and exits with BadWindow
  // when one of them (a helper window of a client) is destroyed meanwhile: ask again.
  const id = await waitFor(() => {
    try {
      return execFileSync('xdotool', ['search', '--name', '^Framework Test$'], { stdio: ['ignore', 'pipe', 'pipe'] })
        .toString().trim().split('\n')[0];
    } catch (e) {
      if (/BadWindow/.test(String(e.stderr))) return false;
      throw e;
    }
  }, 'the window to be found');
  const props = execFileSync('xprop', ['-id', id, 'WM_NORMAL_HINTS', '_NET_WM_ALLOWED_ACTIONS']).toString();
  // The fixed size is the client window's: the content under the window's own title bar.
  const height = Number(/Height:\s*(\d+)/.exec(execFileSync('xwininfo', ['-id', id]).toString())[1]);
  assert.ok(height > 440, `a title bar above the content: ${height}`);
  assert.match(props, new RegExp(`minimum size: 400 by ${height}\\b`));
  assert.match(props, new RegExp(`maximum size: 400 by ${height}\\b`));
  assert.doesNotMatch(props, /_NET_WM_ACTION_RESIZE|_NET_WM_ACTION_MAXIMIZE/);
  assert.match(props, /_NET_WM_ACTION_MINIMIZE/);
}));

test('web storage survives a restart', async () => {
  const token = `t-${process.pid}-${Date.now()}`;
  const pid = await withSession(async (s) => {
    await s.execute(`localStorage.setItem('tv-e2e', arguments[0])`.replace('arguments[0]', JSON.stringify(token)));
    return s.run(`return await __TV_IPC__.invoke('pid')`);
  });
  // The first instance ends with its session.
  await waitFor(() => !fs.existsSync(`/proc/${pid}`), 'the first instance to end');
  const read = await withSession((s) => s.execute(`return localStorage.getItem('tv-e2e')`));
  assert.equal(read, token);
});

test('a second launch while the program runs is a reopen of the first', async () => {
  const env = { ...process.env, TV_TESTAPP_ID: `com.tollivance.recorder.e2e${process.pid}` };
  const first = spawn(app, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  first.stderr.on('data', (d) => { log += d; });
  try {
    await waitFor(() => log.includes('painted'), 'the first instance to show its page');
    const second = spawn(app, [], { env, stdio: 'ignore' });
    const code = await new Promise((r) => second.on('exit', r));
    assert.equal(code, 0);
    await waitFor(() => log.includes('run-event reopen'), 'the reopen run event in the first instance');
    assert.equal(first.exitCode, null);
  } finally {
    first.kill();
  }
});
