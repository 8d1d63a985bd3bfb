import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { REFILL_POLL_READS } from '../../src/billing/api';
import { BALANCE_POLL_MS } from '../../src/billing/balanceClient';
import { Billing, REFILL_RETRY_TEXT, SUCCESS_CLOSE_MS, type BillingHost } from '../../src/billing/billing';
import { balanceStatus, RefillAttempts, type BalanceRecord } from '../../src/billing/model';
import { forgetServiceAddress } from '../../src/service/address';
import { SignInState } from '../../src/state/signIn';
import { BalanceNotice, BalanceStatusButton } from '../../src/ui/Balance';
import { BillingDialog } from '../../src/ui/BillingDialog';
import { installFake, type FakeBridge } from './fakeBridge';

const BASE = 'http://127.0.0.1:4100';
const TOKEN = 'tvdt_secret';

function balance(change: Partial<BalanceRecord> = {}): BalanceRecord {
  return {
    tutor_current_remaining: 0,
    tutor_rollover_remaining: 0,
    tutor_annual_remaining: 0,
    tutor_pack_remaining: 0,
    solo_current_remaining: 2,
    solo_rollover_remaining: 1,
    solo_annual_remaining: 0,
    plan_type: 'monthly_standard',
    billing_period_end: '2027-01-15',
    can_purchase_packs: true,
    can_refill: true,
    can_enter_grace: true,
    plan_display_state: 'PAID_ACTIVE',
    ...change,
  };
}

interface Seen {
  method: string;
  path: string;
  authorization: string | undefined;
  contentType: string | undefined;
  cache: RequestCache | undefined;
  body: unknown;
}
type Reply = { status: number; body?: unknown } | 'network-error';

// The service's billing routes, answered by the test.
class FakeService {
  seen: Seen[] = [];
  private routes = new Map<string, (req: Seen) => Reply>();

  on(method: string, path: string, reply: Reply | ((req: Seen) => Reply)): this {
    this.routes.set(`${method} ${path}`, typeof reply === 'function' ? reply : () => reply);
    return this;
  }

  count(method: string, path: string): number {
    return this.seen.filter((r) => r.method === method && r.path === path).length;
  }

  fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(String(input));
    expect(url.origin).toBe(BASE);
    const headers = (init.headers ?? {}) as Record<string, string>;
    const req: Seen = {
      method: init.method ?? 'GET',
      path: url.pathname,
      authorization: headers.Authorization,
      contentType: headers['Content-Type'],
      cache: init.cache,
      body: typeof init.body === 'string' ? JSON.parse(init.body) : init.body,
    };
    this.seen.push(req);
    const route = this.routes.get(`${req.method} ${req.path}`);
    const reply = route ? route(req) : { status: 404, body: { error: 'not found' } };
    if (reply === 'network-error') throw new TypeError('Failed to fetch');
    return new Response(reply.body === undefined ? null : JSON.stringify(reply.body), { status: reply.status });
  };
}

let fake: FakeBridge;
let service: FakeService;
let host: { userId: () => string; beginRecording: ReturnType<typeof vi.fn>; confirmWithBank: ReturnType<typeof vi.fn> };
let billing: Billing;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  forgetServiceAddress();
  fake = installFake()
    .answer('get_api_base', () => BASE)
    .answer('get_device_token', () => TOKEN)
    .answer('plugin:opener|open_url', () => null);
  service = new FakeService();
  vi.stubGlobal('fetch', service.fetch);
  host = { userId: () => 'u1', beginRecording: vi.fn(), confirmWithBank: vi.fn(async () => true) };
  billing = new Billing(host as BillingHost);
  billing.start();
});
afterEach(() => {
  billing.stop();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const flush = () => vi.advanceTimersByTimeAsync(0);

async function enabledWith(b: BalanceRecord) {
  service.on('GET', '/api/billing/balance', { status: 200, body: b });
  billing.balance.setEnabled(true);
  await flush();
  expect(billing.balance.data.value).toEqual(b);
}

describe('the balance status', () => {
  it.each([
    [0, 'zero', 'zero'],
    [1, 'critical', 'critical'],
    [2, 'low', 'low'],
    [5, 'low', 'low'],
    [6, 'healthy', 'low'],
    [12, 'healthy', 'low'],
    [13, 'healthy', 'healthy'],
  ])('a total of %i is %s on a monthly plan and %s on the annual one', (total, monthly, annual) => {
    // The total sums every tutor bucket.
    const split = { tutor_current_remaining: Math.ceil(total / 2), tutor_pack_remaining: Math.floor(total / 2) };
    expect(balanceStatus(balance({ ...split, plan_type: 'monthly_standard' }), null)).toBe(monthly);
    expect(balanceStatus(balance({ tutor_annual_remaining: total, plan_type: 'annual_tidewell' }), null)).toBe(annual);
  });

  it.each([
    [null, 'loading'],
    ['HTTP 401', 'signed_out'],
    ['HTTP 403', 'signed_out'],
    ['HTTP 500', 'server_error'],
    ['HTTP 503', 'server_error'],
    ['HTTP 404', 'offline'],
    ['HTTP 5000', 'offline'],
    ['Failed to fetch', 'offline'],
    ['Command get_device_token not found', 'offline'],
  ])('without a balance, the error %s is %s', (error, status) => {
    expect(balanceStatus(null, error)).toBe(status);
  });
});

describe('balance polling', () => {
  it('reads at once and every 30 s, with a fresh token, uncached, and stops when disabled', async () => {
    await enabledWith(balance({ tutor_current_remaining: 3 }));
    expect(service.seen[0]).toMatchObject({ authorization: `Bearer ${TOKEN}`, cache: 'no-store' });
    await vi.advanceTimersByTimeAsync(BALANCE_POLL_MS - 1);
    expect(service.count('GET', '/api/billing/balance')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(service.count('GET', '/api/billing/balance')).toBe(2);
    expect(fake.callsOf('get_device_token')).toHaveLength(2);
    billing.balance.setEnabled(false);
    expect(billing.balance.data.value).toBeNull();
    await vi.advanceTimersByTimeAsync(BALANCE_POLL_MS * 3);
    expect(service.count('GET', '/api/billing/balance')).toBe(2);
  });

  it('keeps a balance once read: a later 403 only records the error', async () => {
    service.on('GET', '/api/billing/balance', { status: 403 });
    billing.balance.setEnabled(true);
    await flush();
    expect(billing.status.value).toBe('signed_out');
    service.on('GET', '/api/billing/balance', { status: 200, body: balance({ tutor_pack_remaining: 4 }) });
    billing.balance.forceRefresh();
    await flush();
    expect(billing.status.value).toBe('low');
    service.on('GET', '/api/billing/balance', { status: 403 });
    billing.balance.forceRefresh();
    await flush();
    expect(billing.balance.error.value).toBe('HTTP 403');
    expect(billing.status.value).toBe('low');
  });

  it('uses only the latest read, and nothing that answers after it was disabled', async () => {
    fake.hold('get_device_token');
    billing.balance.setEnabled(true);
    billing.balance.forceRefresh();
    const [first, second] = fake.held('get_device_token');
    service.on('GET', '/api/billing/balance', { status: 200, body: balance({ tutor_current_remaining: 9 }) });
    second.resolve(TOKEN);
    await flush();
    service.on('GET', '/api/billing/balance', { status: 200, body: balance({ tutor_current_remaining: 1 }) });
    first.resolve(TOKEN);
    await flush();
    expect(billing.balance.data.value?.tutor_current_remaining).toBe(9);
    billing.balance.forceRefresh();
    billing.balance.setEnabled(false);
    fake.held('get_device_token')[2].resolve(TOKEN);
    await flush();
    expect(billing.balance.data.value).toBeNull();
    expect(billing.balance.loading.value).toBe(false);
  });

  it('refuses an answer without tutor counts instead of reading it as an empty balance', async () => {
    service.on('GET', '/api/billing/balance', { status: 200, body: { plan_type: 'trial' } });
    billing.balance.setEnabled(true);
    await flush();
    expect(billing.balance.data.value).toBeNull();
    expect(billing.status.value).toBe('offline');
    billing.startRecording();
    expect(host.beginRecording).toHaveBeenCalledTimes(1);
  });
});

describe('the balance gate', () => {
  it.each([
    ['no balance read yet', null, true],
    ['a total of 0', balance(), false],
    ['a total of 1', balance({ tutor_rollover_remaining: 1 }), true],
  ])('with %s the recording starts: %s', async (_, b, starts) => {
    if (b) await enabledWith(b);
    billing.startRecording();
    expect(host.beginRecording).toHaveBeenCalledTimes(starts ? 1 : 0);
    expect(billing.dialogShown.value).toBe(!starts);
  });
});

const attemptKey = 'tollivance:refill-attempt:u1';
const refillBodies = () => service.seen.filter((r) => r.method === 'POST' && r.path === '/api/billing/refill');

async function atRefillConfirm(b = balance({ tutor_current_remaining: 2 })) {
  await enabledWith(b);
  service.on('GET', '/api/billing/refill', { status: 200, body: { status: 'ok', display: '$19', tax_behavior: 'exclusive' } });
  billing.openDialog();
  await flush();
  billing.chooseRefill();
  expect(billing.view.value).toBe('refill_confirm');
  expect(billing.price.value).toEqual({ display: '$19', exclusiveTax: true });
}

describe('refills', () => {
  it('sends the same attempt id again after a failure, and keeps it across a restart of the page', async () => {
    await atRefillConfirm();
    service.on('POST', '/api/billing/refill', 'network-error');
    await billing.confirmRefill();
    expect(billing.view.value).toBe('refill_confirm');
    expect(billing.inlineError.value).toBe(REFILL_RETRY_TEXT);
    service.on('POST', '/api/billing/refill', { status: 502, body: { status: 'error', code: 'UPSTREAM' } });
    await billing.confirmRefill();
    expect(billing.inlineError.value).toBe(REFILL_RETRY_TEXT);
    const [a, b] = refillBodies();
    expect(a.body).toEqual({ attemptId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect(b.body).toEqual(a.body);
    expect(a).toMatchObject({ authorization: `Bearer ${TOKEN}`, contentType: 'application/json' });
    // A new page reads the stored record.
    expect(new RefillAttempts().read('u1')).toEqual({
      attemptId: (a.body as { attemptId: string }).attemptId,
      accepted: false,
      baselineTutor: 2,
      baselinePeriodEnd: '2027-01-15',
    });
  });

  it('takes IN_PROGRESS (409) as accepted and waits until the balance shows it', async () => {
    await atRefillConfirm();
    service.on('POST', '/api/billing/refill', { status: 409, body: { status: 'error', code: 'IN_PROGRESS' } });
    let reads = 0;
    service.on('GET', '/api/billing/balance', () => {
      reads++;
      return { status: 200, body: balance({ tutor_current_remaining: reads >= 3 ? 14 : 2 }) };
    });
    const done = billing.confirmRefill();
    await flush();
    expect(billing.view.value).toBe('purchasing');
    expect(JSON.parse(localStorage.getItem(attemptKey)!).accepted).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(billing.view.value).toBe('success');
    expect(localStorage.getItem(attemptKey)).toBeNull();
    await vi.advanceTimersByTimeAsync(SUCCESS_CLOSE_MS);
    expect(billing.dialogOpen.value).toBe(false);
    expect(billing.balance.data.value?.tutor_current_remaining).toBe(14);
  });

  it('reads the balance 15 times, 1 s apart, then leaves the accepted refill processing until it lands', async () => {
    await atRefillConfirm();
    service.on('POST', '/api/billing/refill', { status: 200, body: { status: 'pending' } });
    const before = service.count('GET', '/api/billing/balance');
    const tokensBefore = fake.callsOf('get_device_token').length;
    const done = billing.confirmRefill();
    await flush();
    for (let read = 1; read < REFILL_POLL_READS; read++) {
      expect(service.count('GET', '/api/billing/balance') - before).toBe(read);
      await vi.advanceTimersByTimeAsync(999);
      expect(service.count('GET', '/api/billing/balance') - before).toBe(read);
      await vi.advanceTimersByTimeAsync(1);
    }
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(service.count('GET', '/api/billing/balance') - before).toBe(REFILL_POLL_READS);
    // One token for the submission, one for the whole wait.
    expect(fake.callsOf('get_device_token').length - tokensBefore).toBe(2);
    expect(billing.view.value).toBe('refill_processing');
    expect(billing.paymentNotConfirmed.value).toBe(false);

    // Reopened while it has not landed: straight to processing.
    billing.closeDialog();
    billing.openDialog();
    expect(billing.view.value).toBe('refill_processing');
    // A new period end counts as landed: the next opening offers the options and forgets the record.
    service.on('GET', '/api/billing/balance', { status: 200, body: balance({ tutor_current_remaining: 2, billing_period_end: '2027-02-15' }) });
    billing.balance.forceRefresh();
    await flush();
    billing.closeDialog();
    billing.openDialog();
    expect(billing.view.value).toBe('options');
    expect(localStorage.getItem(attemptKey)).toBeNull();
  });

  it.each([
    ['UPDATE_REQUIRED with a message', 426, { status: 'error', code: 'UPDATE_REQUIRED', message: 'Get 2.5' }, 'update_required', () => billing.updateRequiredText.value, 'Get 2.5'],
    ['UPDATE_REQUIRED without one', 400, { status: 'error', code: 'UPDATE_REQUIRED' }, 'update_required', () => billing.updateRequiredText.value, "This version of Tollivance can't confirm your refill price. Update to the latest version to refill."],
    ['REFILL_PAUSED', 409, { status: 'error', code: 'REFILL_PAUSED' }, 'refill_unavailable', () => billing.refillPausedText.value, 'Early refill is temporarily unavailable.'],
    ['CARD_DECLINED', 402, { status: 'error', code: 'CARD_DECLINED' }, 'card_declined', () => billing.inlineError.value, null],
    ['SCA_FAILED', 402, { status: 'error', code: 'SCA_FAILED' }, 'card_declined', () => billing.inlineError.value, null],
    ['another 4xx with a message', 422, { status: 'error', code: 'NOPE', message: 'Not today.' }, 'refill_confirm', () => billing.inlineError.value, 'Not today.'],
    ['another 4xx without one', 400, { status: 'error' }, 'refill_confirm', () => billing.inlineError.value, 'Refill not available right now.'],
    ['a 5xx', 500, { status: 'pending' }, 'refill_confirm', () => billing.inlineError.value, REFILL_RETRY_TEXT],
    ['sca_required without a secret', 200, { status: 'sca_required' }, 'refill_confirm', () => billing.inlineError.value, REFILL_RETRY_TEXT],
    ['an answer that is not JSON', 200, undefined, 'refill_confirm', () => billing.inlineError.value, REFILL_RETRY_TEXT],
  ])('%s shows %s', async (_, status, body, view, read, text) => {
    await atRefillConfirm();
    service.on('POST', '/api/billing/refill', { status, body });
    await billing.confirmRefill();
    expect(billing.view.value).toBe(view);
    expect(read()).toBe(text);
    // None of these was taken: nothing is waited for on the next opening.
    expect(new RefillAttempts().read('u1')?.accepted).toBe(false);
  });

  it('REFILL_PAUSED withdraws the refill for the rest of that opening only', async () => {
    await atRefillConfirm();
    service.on('POST', '/api/billing/refill', { status: 409, body: { status: 'error', code: 'REFILL_PAUSED', message: 'Paused.' } });
    await billing.confirmRefill();
    billing.backToOptions();
    expect(billing.refillOffered.value).toBe(false);
    billing.closeDialog();
    billing.openDialog();
    expect(billing.refillOffered.value).toBe(true);
  });

  it.each([
    ['the confirmation fails', false, 'refill_processing', true],
    ['the confirmation succeeds', true, 'success', false],
  ])('a bank confirmation: when %s the dialog shows %s', async (_, confirmed, view, unconfirmed) => {
    await atRefillConfirm();
    host.confirmWithBank.mockResolvedValue(confirmed);
    service.on('POST', '/api/billing/refill', { status: 200, body: { status: 'sca_required', clientSecret: 'pi_1_secret_2' } });
    service.on('GET', '/api/billing/balance', { status: 200, body: balance({ tutor_current_remaining: 14 }) });
    await billing.confirmRefill();
    expect(host.confirmWithBank).toHaveBeenCalledWith('pi_1_secret_2');
    expect(billing.view.value).toBe(view);
    expect(billing.paymentNotConfirmed.value).toBe(unconfirmed);
  });

  it('ignores a second confirmation while one runs, and answers after closing change no view', async () => {
    await atRefillConfirm();
    fake.hold('get_device_token');
    const first = billing.confirmRefill();
    await billing.confirmRefill();
    expect(fake.held('get_device_token')).toHaveLength(1);
    billing.closeDialog();
    service.on('POST', '/api/billing/refill', { status: 200, body: { status: 'pending' } });
    service.on('GET', '/api/billing/balance', { status: 200, body: balance({ tutor_current_remaining: 20 }) });
    fake.held('get_device_token')[0].resolve(TOKEN);
    await flush();
    // The wait for the refill reads its own token.
    fake.held('get_device_token')[1].resolve(TOKEN);
    await first;
    // The refill landed while closed: the record is gone, the dialog stays closed.
    expect(billing.dialogOpen.value).toBe(false);
    expect(localStorage.getItem(attemptKey)).toBeNull();
  });
});

describe('packs, grace and the portal', () => {
  it.each([
    ['an https page', { status: 200, body: { url: 'https://pay.example/c/1' } }, 'https://pay.example/c/1'],
    ['a page of the local service', { status: 200, body: { url: `${BASE}/checkout/1` } }, `${BASE}/checkout/1`],
    ['a plain-http page elsewhere', { status: 200, body: { url: 'http://pay.example/c/1' } }, null],
    ['a refusal', { status: 400, body: { message: 'Packs are off' } }, null],
    ['an answer without a url', { status: 200, body: {} }, null],
  ])('a checkout answered with %s opens %s', async (_, reply, opened) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await enabledWith(balance());
    service.on('POST', '/api/billing/checkout-session', reply);
    billing.openDialog();
    billing.choosePack(10);
    await billing.startPackCheckout(10);
    expect(service.seen.at(-1)).toMatchObject({ body: { packSize: 10, hosted: true }, authorization: `Bearer ${TOKEN}` });
    expect(fake.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual(opened ? [opened] : []);
    expect(billing.dialogOpen.value).toBe(opened === null);
    expect(log.mock.calls.map((c) => c[0])).toEqual(opened ? [] : ['Pack checkout error:']);
    log.mockRestore();
  });

  it.each([
    ['granted', { status: 200, body: { status: 'active' } }, true],
    ['refused', { status: 200, body: { status: 'error', code: 'GRACE_USED' } }, false],
    ['not JSON', { status: 200 }, false],
  ])('a grace claim %s starts the recording: %s', async (_, reply, starts) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await enabledWith(balance());
    service.on('POST', '/api/billing/grace/start', reply as Reply);
    billing.openDialog();
    billing.showGraceDisclosure();
    await billing.claimGrace();
    expect(host.beginRecording).toHaveBeenCalledTimes(starts ? 1 : 0);
    expect(billing.dialogOpen.value).toBe(!starts);
    log.mockRestore();
  });

  it.each([
    ['a portal url', { status: 200, body: { url: 'https://billing.example/p/1' } }, 'https://billing.example/p/1'],
    ['no url', { status: 500, body: {} }, `${BASE}/settings#subscription`],
    ['a url that is not https', { status: 200, body: { url: 'javascript:alert(1)' } }, `${BASE}/settings#subscription`],
  ])('the portal with %s opens %s', async (_, reply, opened) => {
    service.on('POST', '/api/billing/portal-session', reply);
    await billing.openBillingPortal();
    expect(fake.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual([opened]);
  });
});

describe('the balance on screen', () => {
  let container: HTMLElement;
  beforeEach(() => {
    container = document.createElement('div');
    document.body.appendChild(container);
  });
  afterEach(() => {
    render(null, container);
    container.remove();
  });

  const show = () =>
    act(() => {
      render(
        <>
          <BalanceStatusButton billing={billing} />
          <BalanceNotice billing={billing} signIn={new SignInState()} />
          <BillingDialog billing={billing} />
        </>,
        container,
      );
    });
  const q = (sel: string) => container.querySelector(sel);

  it.each([
    [{ status: 200, body: balance({ tutor_current_remaining: 1 }) }, '1left', '1 session left — open balance details', null],
    [{ status: 200, body: balance() }, '0left', '0 sessions left — open balance details', 'No sessions left — buy more'],
    [{ status: 403 }, 'Signed out', 'Signed out', 'Your session expired — sign in'],
    [{ status: 502 }, 'Couldn’t load', 'Couldn’t load', 'Something’s off on our side — try again'],
    ['network-error', 'Offline', 'Offline', 'Can’t reach Tollivance — try again'],
  ] as Array<[Reply, string, string, string | null]>)('%j shows "%s"', async (reply, text, label, notice) => {
    service.on('GET', '/api/billing/balance', reply);
    billing.balance.setEnabled(true);
    await flush();
    await show();
    const button = q('[data-testid=balance-status]')!;
    expect(button.textContent).toBe(text);
    expect(button.getAttribute('aria-label')).toBe(label);
    expect(q('[data-testid=balance-notice]')?.textContent ?? null).toBe(notice);
  });

  it('an annual plan at 0 says so and offers no refill', async () => {
    await enabledWith(balance({ plan_type: 'annual_tidewell', can_refill: true }));
    billing.openDialog();
    await show();
    expect(q('[role=dialog] h2')?.textContent).toBe("You've used all your tutor sessions this year");
    expect(q('[data-testid=refill-option]')).toBeNull();
    expect(q('[data-testid=grace-option]')).not.toBeNull();
    expect(service.count('GET', '/api/billing/refill')).toBe(0);
  });
});
