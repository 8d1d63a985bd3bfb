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
  click, find, inSession, pressKey, privateHome, removeHome, requireProgram, saveScreenshot, signedInUser,
  startDevService, waitForText,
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

test("the page's origin reaches the local service through CORS, preflight included", async () => {
  // A refusal, so that the page must be able to read a refusal's status too.
  await service.control.billing({ refillOutcomes: ['card_declined'] });
  await inSession(driver, app, async (s) => {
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
    assert.equal(calls.refill.status, 402, JSON.stringify(calls.refill));
    assert.equal(calls.refill.body.code, 'CARD_DECLINED');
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
  });
});

const ESCAPE = '\uE00C';
const DIALOG = '[role="dialog"][aria-modal="true"]';
const phaseOf = (s) => s.run('return window.__tvApp.phase.value;');
const one = (s, css, what) => waitFor(async () => (await find(s, css))[0] ?? null, what);
// The billing dialog's heading, once it reads `text`.
const dialogHeading = (s, text) => waitForText(s, `${DIALOG} h2`, text, `the billing dialog saying "${text}"`);
const dialogButton = (s, label) => waitForText(s, `${DIALOG} button`, label, `the dialog's button "${label}"`);
const balanceState = (s, state) => one(s, `button[data-state="${state}"]`, `the balance status "${state}"`);

test('a zero balance blocks the start with its dialog; a refill lets the recording start', async () => {
  // Landing takes two balance reads after the refill was taken, so that the
  // page's wait shows.
  await service.control.billing({
    balance: {
      tutor_current_remaining: 0, tutor_rollover_remaining: 0, tutor_annual_remaining: 0, tutor_pack_remaining: 0,
      plan_type: 'monthly_standard', can_refill: true, can_purchase_packs: true, can_enter_grace: false,
      plan_display_state: 'PAID_ACTIVE',
    },
    refillPrice: { status: 'ok', display: '$24.00', tax_behavior: 'exclusive' },
    refillOutcomes: ['pending'],
    landsAfterReads: 2,
  });
  const before = (await service.control.report()).refills.length;
  await inSession(driver, app, async (s) => {
    const zero = await balanceState(s, 'zero');
    assert.equal(await s.cmd('GET', `/element/${zero}/attribute/aria-label`), '0 sessions left — open balance details');
    await waitForText(s, '[role="status"] *', 'No sessions left —', 'the zero-balance notice');
    await shot(s, '1-setup-zero-balance');

    // Record: the dialog opens and nothing starts.
    await click(s, await one(s, 'button[aria-label="Start recording"]', 'the record button'));
    await dialogHeading(s, "You're out of tutor sessions");
    await waitForText(s, `${DIALOG} p`, 'Choose the fastest way to keep recording.');
    assert.equal(await phaseOf(s), 'setup');
    await shot(s, '2-dialog-out-of-sessions');

    // Escape closes it; the notice's "buy more" opens it again.
    await pressKey(s, ESCAPE);
    await waitFor(async () => (await find(s, DIALOG)).length === 0, 'the dialog to close on Escape');
    assert.equal(await phaseOf(s), 'setup');
    await shot(s, '3-setup-after-escape');
    await click(s, await waitForText(s, '[role="status"] button', 'buy more', 'the notice\'s "buy more"'));
    await dialogHeading(s, "You're out of tutor sessions");

    // The refill, priced by the service, confirmed once.
    await click(s, await dialogButton(s, '$24.00'));
    await dialogHeading(s, 'Refill your subscription?');
    await waitForText(s, `${DIALOG} p`, "You'll be charged $24.00 plus applicable tax today for a new 30-day cycle.");
    await shot(s, '4-dialog-refill-confirm');
    await click(s, await dialogButton(s, 'Confirm refill'));
    await dialogHeading(s, 'Confirming payment...');
    await shot(s, '5-dialog-confirming');
    await waitForText(s, `${DIALOG} *`, 'Sessions added to your account', 'the refill to land', 20000);
    await shot(s, '6-dialog-sessions-added');
    await waitFor(async () => (await find(s, DIALOG)).length === 0, 'the dialog to close after the refill', 10000);

    const report = await service.control.report();
    const refills = report.refills.slice(before);
    assert.equal(refills.length, 1, `one refill attempt: ${JSON.stringify(refills)}`);
    assert.deepEqual([refills[0].accepted, refills[0].landed], [true, true]);
    const healthy = await balanceState(s, 'healthy');
    assert.equal(await s.cmd('GET', `/element/${healthy}/attribute/aria-label`), '12 sessions left — open balance details');
    assert.equal((await find(s, '[role="status"] button')).length, 0, 'no balance notice is left');
    await shot(s, '7-setup-after-refill');

    // Now the recording starts.
    await click(s, await one(s, 'button[aria-label="Start recording"]', 'the record button'));
    await waitForText(s, '.recording-badge', 'RECORDING', 'the recording screen', 30000);
    assert.equal(await phaseOf(s), 'recording');
    await shot(s, '8-recording');
  });
});
