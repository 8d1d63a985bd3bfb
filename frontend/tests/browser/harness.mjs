// Serves the built page under its security policy and drives it in Chromium
// with a fake native side: the page interface is put into the page before any
// of its scripts run, and every invocation is answered here, in Node, where a
// test scripts answers, holds them open, injects events and reads the call log.
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { launchChromium } from './chromium.mjs';

const here = new URL('.', import.meta.url).pathname;
// The build to test: frontend/dist by default, or the one the suite made.
export const distDir = process.env.TV_FRONTEND_DIST ?? join(here, '../../dist');
const manifestPath = process.env.TV_FRONTEND_MANIFEST ?? join(here, '../../build-out/app-manifest.json');
// Screenshots go under the build folder when the suite names one.
export const shotsDir =
  process.env.TV_SHOTS_DIR ??
  (process.env.TV_BUILD_DIR ? join(process.env.TV_BUILD_DIR, 'screenshots', 'browser') : join(here, '../../test-results'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

export function startServer() {
  if (!existsSync(join(distDir, 'index.html')) || !existsSync(manifestPath)) {
    throw new Error('the page is not built: run frontend/build.sh first');
  }
  const csp = JSON.parse(readFileSync(manifestPath, 'utf8')).csp;
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(distDir, path === '/' ? '/index.html' : path));
    if (!file.startsWith(distDir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': csp,
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// The page side of the fake: the same interface the native side injects.
function pageInterface() {
  const channels = new Map();
  const listeners = new Map();
  let next = 1;
  function Channel(onmessage) {
    this.id = next++;
    this.onmessage = onmessage || (() => {});
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () {
    return '__CHANNEL__:' + this.id;
  };
  Channel.prototype.close = function () {
    channels.delete(this.id);
  };
  const invoke = (cmd, args) =>
    window.__tvFakeInvoke(cmd, JSON.parse(JSON.stringify(args ?? {}))).then((r) => {
      if (r.ok) return r.value;
      throw r.error;
    });
  window.__tvFakeEmit = (event, payload) => {
    for (const [id, h] of listeners.get(event) ?? []) h({ event, id, payload });
  };
  window.__tvFakeSend = (id, message) => channels.get(id)?.onmessage(message);
  window.__tvViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__tvViolations.push(e.violatedDirective));
  window.__TV_IPC__ = Object.freeze({
    invoke,
    Channel,
    init: { platform: 'macos' },
    listen(event, handler) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return invoke('plugin:event|listen', { event, handler: id }).then(() => () => {
        listeners.get(event).delete(id);
        return invoke('plugin:event|unlisten', { event, eventId: id });
      });
    },
  });
}

export class FakeNative {
  constructor() {
    this.calls = [];
    this.store = new Map();
    this.answers = new Map();
    this.holding = new Set();
    this.held = [];
    this.answer('plugin:event|listen', () => null);
    this.answer('plugin:event|unlisten', () => null);
    this.answer('plugin:store|load', () => 1);
    this.answer('plugin:store|get', ({ key }) => (this.store.has(key) ? [this.store.get(key), true] : [null, false]));
    this.answer('plugin:store|set', ({ key, value }) => {
      this.store.set(key, value);
      return null;
    });
  }
  answer(cmd, fn) {
    this.answers.set(cmd, fn);
    this.holding.delete(cmd);
  }
  fail(cmd, message) {
    this.answer(cmd, () => {
      throw message;
    });
  }
  hold(cmd) {
    this.holding.add(cmd);
  }
  release(cmd, value) {
    const i = this.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [h] = this.held.splice(i, 1);
    h.settle({ ok: true, value });
  }
  // Both tracks start live at once, as on a desktop whose capture works.
  answerRecordingStarts() {
    this.answer('start_capture', ({ captureRequestId, sessionId }) => ({
      kind: 'legacyLive',
      captureRequestId,
      sessionId,
      epoch: 1,
      platform: 'macos',
      compatibility: 'macosLegacyF1',
    }));
    this.answer('start_mic_capture', ({ sessionId }) => ({ kind: 'recording', sessionId, epoch: 1 }));
  }
  // A signed-in user past the priming, with the permissions granted, one
  // microphone, the session limit, the captures and the service's save; the
  // service's API base is `apiBase`.
  answerSessions(user, apiBase) {
    const mic = { id: 'alsa_input.builtin', name: 'Built-in Microphone', is_default: true };
    const answers = {
      check_auth_status: () => ({ authenticated: true, user }),
      log_system_audio_diagnostic: () => null,
      check_permission: () => ({ screen_recording: true, was_previously_granted: false }),
      check_mic_permission: () => ({ microphone: true }),
      list_mic_devices: () => [mic],
      select_mic_device: () => null,
      start_mic_monitor: () => null,
      stop_mic_monitor: () => null,
      get_api_base: () => apiBase,
      'plugin:opener|open_url': () => null,
      'plugin:window|set_size': () => null,
      arm_session_limit: ({ sessionId }) => ({ sessionId, generation: 1, phase: 'armed' }),
      get_session_limit_state: ({ sessionId, generation }) => ({ sessionId, generation, phase: 'armed' }),
      disarm_session_limit: () => true,
      ack_terminal: () => null,
      retire_terminal: () => null,
      start_upload: ({ tabPath, micPath }) => ({ tab_r2_key: tabPath && 'obj/tab', mic_r2_key: micPath && 'obj/mic' }),
      create_session: () => 'srv/1',
      delete_session_files: () => null,
    };
    for (const [c, f] of Object.entries(answers)) this.answer(c, f);
    this.store.set('permissionsPrimed', true);
    this.answerRecordingStarts();
  }
  // The stops of session `sessionId` end with 5 s kept on both tracks.
  answerStopsKept(sessionId) {
    const tab = `/tmp/tollivance-0/${sessionId}-1-tab.webm`;
    const mic = `/tmp/tollivance-0/recordings/${sessionId}-mic-0.webm`;
    const signal = { samples: 240000, nonzeroSamples: 239000, peak: 0.4 };
    this.answer('stop_capture', ({ args }) => ({
      kind: 'terminal',
      captureRequestId: args.captureRequestId,
      result: {
        schemaVersion: 1, captureRequestId: args.captureRequestId, terminalId: `terminal:${args.captureRequestId}:1`, epoch: 1,
        platform: 'macos', disposition: 'legacyUnverified', compatibility: 'macosLegacyF1', firstPacketObserved: null,
        lossReason: null, encoder: { finalized: true, error: null },
        probe: { kind: 'valid', container: 'webm', codec: 'opus', frames: 250, bytes: 42000, durationSecs: 5 },
        path: tab, durationSecs: 5, bytesWritten: 42000, detail: null,
      },
    }));
    this.answer('stop_mic_capture', () => ({
      path: mic, duration_secs: 5, bytes_written: 40000, error: null,
      disposition: { kind: 'kept', artifact: { path: mic }, integrity: null, ingestSignal: signal, retainedSignal: signal },
    }));
  }
  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  handle(cmd, args) {
    this.calls.push({ cmd, args });
    if (this.holding.has(cmd)) return new Promise((settle) => this.held.push({ cmd, settle }));
    const fn = this.answers.get(cmd);
    if (!fn) return { ok: false, error: `Command ${cmd} not found` };
    try {
      return { ok: true, value: fn(args) ?? null };
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : String(e) };
    }
  }
}

export async function openApp() {
  const server = await startServer();
  const browser = await launchChromium();
  const native = new FakeNative();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.exposeFunction('__tvFakeInvoke', (cmd, args) => native.handle(cmd, args));
  await page.addInitScript(pageInterface);
  return {
    page,
    native,
    errors,
    url: server.url,
    emit: (event, payload) => page.evaluate(([e, p]) => window.__tvFakeEmit(e, p), [event, payload]),
    // Two animation frames, so a screenshot shows the latest state.
    frames: () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))),
    async shot(name) {
      mkdirSync(shotsDir, { recursive: true });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.screenshot({ path: join(shotsDir, `${name}.png`) });
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}
