// The page's billing calls to the service. Each one reads the device token
// right before it is sent and keeps it no longer than the request.
import { errorText, invoke } from '../ipc';
import { serviceUrl } from '../service/address';
import { parseBalance, type BalanceRecord } from './model';

export const BALANCE_PATH = '/api/billing/balance';
export const REFILL_PATH = '/api/billing/refill';
export const GRACE_PATH = '/api/billing/grace/start';
export const CHECKOUT_PATH = '/api/billing/checkout-session';
export const PORTAL_PATH = '/api/billing/portal-session';

const deviceToken = (): Promise<string> => invoke('get_device_token');

async function send(path: string, init: RequestInit, token?: string): Promise<Response> {
  const bearer = token ?? (await deviceToken());
  return fetch(await serviceUrl(path), {
    ...init,
    headers: { ...(init.headers as Record<string, string> | undefined), Authorization: `Bearer ${bearer}` },
  });
}

const postJson = (path: string, body?: unknown): Promise<Response> =>
  send(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
  });

// The answer's JSON, or null when it cannot be read.
const jsonOrNull = (r: Response): Promise<unknown> => r.json().catch(() => null);

const field = (v: unknown, name: string): unknown =>
  typeof v === 'object' && v !== null ? (v as Record<string, unknown>)[name] : undefined;
const textField = (v: unknown, name: string): string | null => {
  const f = field(v, name);
  return typeof f === 'string' ? f : null;
};

export type BalanceRead = { ok: true; balance: BalanceRecord } | { ok: false; error: string };

// One read of the balance. A status other than 2xx is the error "HTTP " and
// the status; any other failure is its message.
export async function readBalance(token?: string): Promise<BalanceRead> {
  try {
    const r = await send(BALANCE_PATH, { method: 'GET', cache: 'no-store' }, token);
    if (!r.ok) return { ok: false, error: `HTTP ${r.status}` };
    const balance = parseBalance(await r.json());
    return balance ? { ok: true, balance } : { ok: false, error: 'The balance answer could not be read' };
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
}

export const REFILL_POLL_READS = 15;
export const REFILL_POLL_PAUSE_MS = 1000;

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Reads the balance until `landed` holds for it, at most 15 times, one second
// apart, with one device token for the whole wait. Null when no read showed
// it or the wait itself failed.
export async function pollBalanceUntil(landed: (b: BalanceRecord) => boolean): Promise<BalanceRecord | null> {
  try {
    const token = await deviceToken();
    for (let i = 0; i < REFILL_POLL_READS; i++) {
      const r = await send(BALANCE_PATH, { method: 'GET', cache: 'no-store' }, token);
      if (r.ok) {
        const b = parseBalance(await r.json());
        if (b && landed(b)) return b;
      }
      await pause(REFILL_POLL_PAUSE_MS);
    }
  } catch {
    // A failed wait is a wait that found nothing.
  }
  return null;
}

export interface RefillPrice {
  display: string;
  exclusiveTax: boolean;
}

// The refill's price, or null when the service cannot name one.
export async function readRefillPrice(): Promise<RefillPrice | null> {
  try {
    const r = await send(REFILL_PATH, { method: 'GET', cache: 'no-store' });
    if (!r.ok) return null;
    const a = await r.json();
    const display = textField(a, 'display');
    if (textField(a, 'status') !== 'ok' || display === null) return null;
    return { display, exclusiveTax: textField(a, 'tax_behavior') === 'exclusive' };
  } catch {
    return null;
  }
}

export type RefillAnswer =
  | { kind: 'failed' }
  | { kind: 'answer'; status: number; body: { status: string | null; code: string | null; message: string | null; clientSecret: string | null } };

export async function submitRefill(attemptId: string): Promise<RefillAnswer> {
  try {
    const r = await postJson(REFILL_PATH, { attemptId });
    const a = await r.json();
    return {
      kind: 'answer',
      status: r.status,
      body: {
        status: textField(a, 'status'),
        code: textField(a, 'code'),
        message: textField(a, 'message'),
        clientSecret: textField(a, 'clientSecret'),
      },
    };
  } catch {
    return { kind: 'failed' };
  }
}

// Claims the grace period. Throws when the request or its JSON fails; the
// answer tells whether the service refused.
export async function startGrace(): Promise<{ refused: boolean; answer: unknown }> {
  const a = await (await postJson(GRACE_PATH)).json();
  return { refused: field(a, 'status') === 'error', answer: a };
}

// The hosted checkout page's URL for a pack; throws the reason otherwise.
export async function createCheckout(packSize: 5 | 10): Promise<string> {
  const r = await postJson(CHECKOUT_PATH, { packSize, hosted: true });
  const a = await jsonOrNull(r);
  if (!r.ok) throw new Error(textField(a, 'message') ?? `Checkout failed (${r.status})`);
  const url = textField(a, 'url');
  if (url === null) throw new Error('No checkout URL returned');
  return url;
}

// The billing portal's URL, or null.
export async function createPortalSession(): Promise<string | null> {
  const r = await send(PORTAL_PATH, { method: 'POST' });
  return textField(await jsonOrNull(r), 'url');
}
