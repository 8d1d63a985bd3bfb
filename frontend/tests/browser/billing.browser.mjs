// The balance and the billing dialog of the built page in Chromium: the
// service's billing routes answered by the test, and the payment provider's
// script replaced by a stand-in whose bank step succeeds or fails on demand.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import { openApp } from './harness.mjs';

const ada = { id: 'u1', name: 'Ada Lovelace', email: 'ada@example.com', image: null };
const TOKEN = 'tvdt_browser_token';

const balance = (change = {}) => ({
  tutor_current_remaining: 0,
  tutor_rollover_remaining: 0,
  tutor_annual_remaining: 0,
  tutor_pack_remaining: 0,
  solo_current_remaining: 3,
  solo_rollover_remaining: 0,
  solo_annual_remaining: 0,
  plan_type: 'monthly_tidewell',
  billing_period_end: '2027-01-15',
  can_purchase_packs: true,
  can_refill: true,
  can_enter_grace: true,
  plan_display_state: 'PAID_ACTIVE',
  ...change,
});

// The payment provider's script as the page loads it: one client maker whose
// bank step answers as the page's window.__tvBankOutcome says.
const PAYMENT_SCRIPT = `
window.__tvBankCalls = [];
window.Stripe = function (key) {
  return {
    handleNextAction: function (options) {
      window.__tvBankCalls.push({ key: key, clientSecret: options.clientSecret });
      return Promise.resolve(window.__tvBankOutcome === 'fail'
        ? { error: { type: 'card_error', message: 'The bank refused.' } }
        : { paymentIntent: { status: 'succeeded' } });
    },
  };
};
window.Stripe.version = 'clover';
`;

let app;
// What the service answers; each test sets what it needs.
let service;
const requests = [];

before(async () => {
  app = await openApp();
  const n = app.native;
  const base = app.url.replace(/\/$/, '');
  n.answer('check_auth_status', () => ({ authenticated: true, user: ada }));
  n.answer('get_api_base', () => base);
  n.answer('get_device_token', () => TOKEN);
  n.answer('plugin:opener|open_url', () => null);
  n.answer('log_system_audio_diagnostic', () => null);
  n.answer('check_permission', () => ({ screen_recording: true, was_previously_granted: false }));
  n.answer('check_mic_permission', () => ({ microphone: true }));
  n.answer('list_mic_devices', () => [{ id: 'mic', name: 'Built-in Microphone', is_default: true }]);
  n.answer('select_mic_device', () => null);
  n.answer('start_mic_monitor', () => null);
  n.answer('stop_mic_monitor', () => null);
  n.answer('arm_session_limit', ({ sessionId }) => ({ sessionId, generation: 1, phase: 'armed' }));
  n.answer('get_session_limit_state', ({ sessionId, generation }) => ({ sessionId, generation, phase: 'armed' }));
  n.answer('disarm_session_limit', () => true);
  n.answerRecordingStarts();
  n.store.set('permissionsPrimed', true);

  await app.page.route('https://js.stripe.com/**', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: PAYMENT_SCRIPT }),
  );
  await app.page.route(`${base}/api/billing/**`, async (route) => {
    const req = route.request();
    const path = new URL(req.url()).pathname;
    const seen = { method: req.method(), path, authorization: req.headers().authorization, body: req.postDataJSON() };
    requests.push(seen);
    const reply = service[`${seen.method} ${path}`]?.(seen);
    if (reply === undefined) return route.fulfill({ status: 404, json: { error: 'not found' } });
    if (reply === 'abort') return route.abort('internetdisconnected');
    return route.fulfill({ status: reply.status, json: reply.body });
  });
});
after(async () => {
  await app?.close();
});
beforeEach(() => {
  requests.length = 0;
  service = {};
});

const button = (name) => app.page.getByRole('button', { name, exact: true });
const dialog = () => app.page.getByRole('dialog', { name: /./ }).and(app.page.getByTestId('billing-dialog'));
const status = () => app.page.getByTestId('balance-status');
const withBalance = (b) => (service['GET /api/billing/balance'] = () => ({ status: 200, body: b }));

async function openWith(reply) {
  service['GET /api/billing/balance'] = () => reply;
  await app.page.goto(app.url);
  await button('Start recording').waitFor();
}

test('the balance in each of its states, with its notice and the plan popover', async () => {
  const cases = [
    ['healthy', { status: 200, body: balance({ tutor_current_remaining: 20, tutor_pack_remaining: 4 }) }, '24left', null],
    ['low', { status: 200, body: balance({ tutor_current_remaining: 3 }) }, '3left', null],
    ['critical', { status: 200, body: balance({ tutor_rollover_remaining: 1 }) }, '1left', null],
    ['zero', { status: 200, body: balance() }, '0left', 'No sessions left — buy more'],
    ['signed_out', { status: 401, body: {} }, 'Signed out', 'Your session expired — sign in'],
    ['server_error', { status: 503, body: {} }, 'Couldn’t load', 'Something’s off on our side — try again'],
    ['offline', 'abort', 'Offline', 'Can’t reach Tollivance — try again'],
  ];
  for (const [state, reply, text, notice] of cases) {
    await openWith(reply);
    await app.page.locator(`[data-testid=balance-status][data-state=${state}]`).waitFor();
    assert.equal(await status().textContent(), text, state);
    const noticeEl = app.page.getByTestId('balance-notice');
    assert.equal(notice === null ? await noticeEl.count() : await noticeEl.textContent(), notice ?? 0, state);
    await app.shot(`balance-${state}`);
  }
  const read = requests.find((r) => r.path === '/api/billing/balance');
  assert.equal(read.authorization, `Bearer ${TOKEN}`);

  await openWith({ status: 200, body: balance({ tutor_current_remaining: 20, tutor_pack_remaining: 4 }) });
  await status().click();
  const popover = app.page.getByRole('dialog', { name: 'Plan details' });
  await popover.getByText('Tidewell', { exact: true }).waitFor();
  await popover.getByText('Renews Jan 15').waitFor();
  await app.shot('balance-popover');
  await app.page.keyboard.press('Escape');
  await popover.waitFor({ state: 'detached' });
  assert.deepEqual(app.errors, []);
});

test('a zero balance opens the dialog instead of recording; the grace claim starts the recording', async () => {
  await openWith({ status: 200, body: balance() });
  service['GET /api/billing/refill'] = () => ({ status: 200, body: { status: 'ok', display: '$24.00', tax_behavior: 'inclusive' } });
  service['POST /api/billing/grace/start'] = () => ({ status: 200, body: { status: 'active' } });
  await status().and(app.page.locator('[data-state=zero]')).waitFor();
  await button('Start recording').click();
  await dialog().getByRole('heading', { name: "You're out of tutor sessions" }).waitFor();
  await button('$24.00').waitFor();
  assert.equal(app.native.callsOf('arm_session_limit').length, 0);
  await app.shot('billing-options');

  await button('Buy 10').click();
  await dialog().getByRole('heading', { name: 'Buy 10-pack — $13' }).waitFor();
  await app.shot('billing-pack-confirm');
  await button('Back to options').click();

  await button('Record now, settle after').click();
  await dialog().getByText('7 days to settle, or recording is deleted').waitFor();
  await app.shot('billing-grace');
  await button('Continue recording').click();
  await app.page.getByText('RECORDING', { exact: true }).waitFor();
  assert.equal(await app.page.getByTestId('billing-dialog').count(), 0);
  assert.equal(app.native.callsOf('arm_session_limit').length, 1);
  const grace = requests.find((r) => r.path === '/api/billing/grace/start');
  assert.deepEqual({ method: grace.method, authorization: grace.authorization }, { method: 'POST', authorization: `Bearer ${TOKEN}` });
  assert.deepEqual(app.errors, []);
});

async function toRefillConfirm() {
  await openWith({ status: 200, body: balance({ tutor_current_remaining: 2 }) });
  service['GET /api/billing/refill'] = () => ({ status: 200, body: { status: 'ok', display: '$24.00', tax_behavior: 'exclusive' } });
  await status().click();
  await button('Buy extras').click();
  await dialog().getByRole('heading', { name: 'Get more tutor sessions' }).waitFor();
  await button('$24.00').click();
  await dialog().getByText("You'll be charged $24.00 plus applicable tax today for a new 30-day cycle.").waitFor();
}

for (const [outcome, landed] of [
  ['succeeds', true],
  ['fails', false],
]) {
  test(`a refill whose bank confirmation ${outcome}`, async () => {
    await toRefillConfirm();
    if (landed) await app.shot('billing-refill-confirm');
    await app.page.evaluate((o) => (window.__tvBankOutcome = o), landed ? 'ok' : 'fail');
    let submitted = false;
    service['POST /api/billing/refill'] = () => {
      submitted = true;
      return { status: 200, body: { status: 'sca_required', clientSecret: 'pi_123_secret_456' } };
    };
    // Once the bank confirmed, the service adds the sessions.
    withBalance(balance({ tutor_current_remaining: 2 }));
    const after = balance({ tutor_current_remaining: 32 });
    const base = service['GET /api/billing/balance'];
    service['GET /api/billing/balance'] = (r) => (submitted && landed ? { status: 200, body: after } : base(r));
    await button('Confirm refill').click();
    const bankCalls = async () => app.page.evaluate(() => window.__tvBankCalls ?? []);
    if (landed) {
      await dialog().getByText('Sessions added to your account').waitFor();
      await app.shot('billing-success');
      await app.page.getByTestId('billing-dialog').waitFor({ state: 'detached' });
      await app.page.locator('[data-testid=balance-status][data-state=healthy]').waitFor();
      assert.equal(await status().textContent(), '32left');
    } else {
      await dialog().getByRole('heading', { name: 'Payment not confirmed yet' }).waitFor();
      await app.shot('billing-payment-not-confirmed');
      // Reopened, the dialog goes straight to the refill that is not confirmed.
      await button('Close').click();
      await status().click();
      await button('Buy extras').click();
      await dialog().getByRole('heading', { name: 'Refill is processing' }).waitFor();
    }
    const calls = await bankCalls();
    assert.equal(calls.length, 1);
    assert.equal(calls[0].clientSecret, 'pi_123_secret_456');
    assert.match(calls[0].key, /^pk_(test|live)_/);
    const refill = requests.find((r) => r.method === 'POST' && r.path === '/api/billing/refill');
    assert.match(refill.body.attemptId, /^[0-9a-f-]{36}$/);
    assert.equal(refill.authorization, `Bearer ${TOKEN}`);
    assert.deepEqual(app.errors, []);
  });
}
