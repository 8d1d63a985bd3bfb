// End to end: the page's own calls to the service, in the real program's window
// against the local service. The page, served from its app:// origin, reaches
// the service at the native API base (http on loopback) through CORS with its
// preflight, and nothing the service does not admit for that origin; the
// billing screens then gate a recording on the balance as a person meets them.
//   node billing.e2e.mjs <tollivance-recorder> <tollivance-dev-service> <screenshot folder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import {
  inSession, privateHome, removeHome, requireProgram, saveScreenshot, signedInUser, startDevService,
} from './harness.mjs';

const [app, devService, shots] = process.argv.slice(2);
const usage = 'node billing.e2e.mjs <program> <local service> <screenshot folder>';
requireProgram(devService, usage);
requireProgram(app, usage);
if (!shots) throw new Error(`usage: ${usage}`);

const home = privateHome('tv-billing-e2e-', { tmp: true });
let service;
let driver;

before(async () => {
  service = await startDevService(devService, path.join(home, 'service'), { control: true });
  signedInUser(home, { primed: true, token: await service.control.deviceToken() });
  process.env.TOLLIVANCE_API_URL = service.base;
  fs.mkdirSync(shots, { recursive: true });
  driver = await Driver.start();
});
after(() => {
  driver?.stop();
  if (service && service.child.exitCode === null) service.child.kill();
  removeHome(home);
});

const shot = (s, name) => saveScreenshot(s, path.join(shots, `billing-${name}.png`));

test("the page's origin reaches the local service through CORS, preflight included", () =>
  inSession(driver, app, async (s) => {
    // Calls made the way the page makes them: the API base and the device token
    // from the native side, the token as bearer token (so the engine must ask
    // first), JSON bodies. Only the outcome leaves the page.
    const calls = await s.run(`
      const base = await __TV_IPC__.invoke('get_api_base');
      const token = await __TV_IPC__.invoke('get_device_token');
      const attempt = async (path, init) => {
        try {
          const r = await fetch(base + path, { cache: 'no-store', ...init,
            headers: { Authorization: 'Bearer ' + token, ...(init && init.headers) } });
          return { status: r.status, body: await r.json().catch(() => null) };
        } catch (e) {
          return { failed: String(e) };
        }
      };
      return {
        origin: location.origin,
        sameBase: base === args[0],
        balance: await attempt('/api/billing/balance'),
        refill: await attempt('/api/billing/refill', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ attemptId: 'probe-1' }) }),
        // A route the page has no business calling: the service gives it no CORS,
        // so the engine must refuse to hand over the answer.
        sessions: await attempt('/api/sessions', { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: '{}' }),
      };
    `, service.base);
    assert.equal(calls.origin, 'app://localhost');
    assert.equal(calls.sameBase, true, 'the page reads the API base the program was started with');
    assert.equal(calls.balance.status, 200, JSON.stringify(calls.balance));
    assert.equal(typeof calls.balance.body.tutor_current_remaining, 'number');
    assert.deepEqual(calls.refill, { status: 200, body: { status: 'pending' } });
    assert.ok(calls.sessions.failed, `a route without CORS answered the page: ${JSON.stringify(calls.sessions)}`);

    const preflights = await service.control.requests('preflight');
    for (const route of ['/api/billing/balance', '/api/billing/refill']) {
      const p = preflights.find((r) => r.target === route);
      assert.ok(p, `the engine asked before calling ${route}: ${JSON.stringify(preflights)}`);
      assert.deepEqual([p.method, p.origin, p.status], ['OPTIONS', 'app://localhost', 204]);
    }
    // The page's own calls go there too: the updater's check at start-up is
    // reported to the service with the device token.
    const reported = await waitFor(async () => (await service.control.requests('telemetry'))
      .find((r) => r.origin === 'app://localhost' && JSON.parse(r.body).event_type === 'update_check_started'),
    "the page's telemetry of its update check");
    assert.deepEqual([reported.authorized, reported.status], [true, 202]);
    const [read] = await service.control.requests('balance');
    assert.deepEqual([read.origin, read.authorized, read.status], ['app://localhost', true, 200]);
    assert.equal((await service.control.report()).refills[0].attemptId, 'probe-1');
    await shot(s, 'window-after-probe');
  }));
