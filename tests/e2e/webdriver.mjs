// A minimal W3C WebDriver client for WebKitWebDriver, with no package
// dependency (Node 20's fetch). Session creation has a time limit: when the
// application does not cooperate, WebKitWebDriver would wait for ever.
import { spawn } from 'node:child_process';
import net from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`WebDriver ${status}: ${value && (value.error + ': ' + value.message)}`);
    this.status = status;
    this.value = value;
  }
}

export class Driver {
  constructor(port, child) { this.port = port; this.child = child; this.base = `http://127.0.0.1:${port}`; }

  // Starts WebKitWebDriver and waits until it answers /status.
  static async start({ startLimitMs = 20000 } = {}) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
    const d = new Driver(port, child);
    const until = Date.now() + startLimitMs;
    for (;;) {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
      try {
        const r = await fetch(`${d.base}/status`);
        if (r.ok) return d;
      } catch { /* not listening yet */ }
      if (Date.now() > until) { child.kill(); throw new Error('WebKitWebDriver did not start'); }
      await sleep(50);
    }
  }

  async request(method, path, body, { limitMs = 60000 } = {}) {
    const r = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(limitMs),
    });
    const json = await r.json().catch(() => ({}));
    if (!r.ok) throw new WebDriverError(r.status, json.value);
    return json.value;
  }

  // Launches `binary` with `args` under automation and opens a session on it.
  async newSession(binary, args = ['--automation'], { limitMs = 30000 } = {}) {
    const caps = { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } };
    let v;
    try {
      v = await this.request('POST', '/session', caps, { limitMs });
    } catch (e) {
      if (e.name === 'TimeoutError') throw new Error(`session creation took more than ${limitMs} ms`);
      throw e;
    }
    return new Session(this, v.sessionId);
  }

  stop() { if (this.child.exitCode === null) this.child.kill(); }
}

export class Session {
  constructor(driver, id) { this.d = driver; this.id = id; }
  cmd(method, path, body, opts) { return this.d.request(method, `/session/${this.id}${path}`, body, opts); }
  execute(script, ...args) { return this.cmd('POST', '/execute/sync', { script, args }); }
  // `script` receives the arguments and a `done` callback as its last argument.
  executeAsync(script, ...args) { return this.cmd('POST', '/execute/async', { script, args }); }
  // Runs an async function body (`await` allowed) in the page and returns its value.
  run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message !== undefined ? e.message : e) }));`;
    return this.executeAsync(script, ...args).then((r) => { if (!r.ok) throw new Error(r.e); return r.v; });
  }
  // Like run, but answers {ok, v} / {ok:false, e} instead of throwing.
  settle(body, ...args) {
    return this.run(body, ...args).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: e.message }));
  }
  rect() { return this.cmd('GET', '/window/rect'); }
  setRect(r) { return this.cmd('POST', '/window/rect', r); }
  url() { return this.cmd('GET', '/url'); }
  navigate(url) { return this.cmd('POST', '/url', { url }); }
  setTimeouts(t) { return this.cmd('POST', '/timeouts', t); }
  close() { return this.d.request('DELETE', `/session/${this.id}`); }
}

// Waits (polling) until `probe()` answers a truthy value; throws after `limitMs`.
export async function waitFor(probe, what, limitMs = 20000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > until) throw new Error(`gave up waiting for ${what}`);
    await sleep(50);
  }
}
