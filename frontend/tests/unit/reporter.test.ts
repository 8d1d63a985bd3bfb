import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import * as Sentry from '@sentry/browser';
import type { ErrorEvent } from '@sentry/browser';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { reporterOptions } from '../../src/reporter';
import { REDACTED, holdsSecret, scrubEvent } from '../../src/scrub';

// The cases the native scrubber's test reads too.
const table = JSON.parse(
  readFileSync(resolve(__dirname, '../../../tests/fixtures/scrub_cases.json'), 'utf8'),
) as {
  token_prefix: string;
  texts: { text: string; redacted: boolean }[];
  events: { name: string; in: Record<string, unknown>; out: Record<string, unknown> }[];
};

const PREFIX = 'tvdt_';
const scrub = (e: Partial<ErrorEvent>) => scrubEvent({ type: undefined, ...e } as ErrorEvent, PREFIX);

describe('scrubbing of the page error reports', () => {
  it('removes what identifies the user but keeps the id', () => {
    const e = scrub({ user: { id: 'u1', email: 'a@b.c', username: 'ada', name: 'Ada L', ip_address: '10.0.0.1', plan: 'pro' } });
    expect(e.user).toEqual({ id: 'u1', ip_address: null, plan: 'pro' });
  });

  it('removes secret request headers in any letter case', () => {
    const e = scrub({
      request: { headers: { Authorization: 'x', COOKIE: 'c', 'Set-Cookie': 's', 'proxy-authorization': 'p', Accept: '*/*' } },
    });
    expect(e.request?.headers).toEqual({ Accept: '*/*' });
  });

  it('answers the shared table of texts as the native scrubber does', () => {
    expect(table.token_prefix).toBe(PREFIX);
    expect(table.texts.length).toBeGreaterThan(0);
    for (const c of table.texts) {
      expect([c.text, holdsSecret(c.text, PREFIX)]).toEqual([c.text, c.redacted]);
    }
  });

  it('scrubs the shared table of events as the native scrubber does', () => {
    expect(table.events.length).toBeGreaterThan(0);
    for (const c of table.events) {
      const e = scrubEvent(structuredClone(c.in) as unknown as ErrorEvent, PREFIX);
      expect([c.name, e]).toEqual([c.name, c.out]);
    }
  });

  it('never lets a desktop token leave in the message or an exception', () => {
    const e = scrub({
      message: 'failed with Bearer tvdt_secret',
      exception: { values: [{ type: 'Error', value: 'Bearer tvdt_secret rejected' }, { type: 'Error', value: 'timeout' }] },
    });
    expect(e.message).toBe(REDACTED);
    expect(e.exception?.values?.map((v) => v.value)).toEqual([REDACTED, 'timeout']);
  });

  it('passes an event without user, message, extra or breadcrumbs unchanged', () => {
    const e = { event_id: 'abc', level: 'error', tags: { a: 'b' } } as unknown as ErrorEvent;
    expect(scrubEvent(structuredClone(e), PREFIX)).toEqual(e);
  });
});

// What leaves through a real client: every envelope the transport is handed.
describe('what the reporter sends', () => {
  // The client wraps the console as it is at its first start: quiet, here.
  const warn = console.warn;
  beforeAll(() => {
    console.warn = () => undefined;
  });
  afterAll(() => {
    console.warn = warn;
  });
  afterEach(async () => {
    await Sentry.close(0);
  });

  const secrets = ['tvdt_', 'Bearer', 'ana@mail', 'ana%40mail', 'pi_3Mtw1AbC_secret_'];

  async function sent(run: () => void): Promise<string[]> {
    const bodies: string[] = [];
    const recording = (options: Parameters<typeof Sentry.createTransport>[0]) =>
      Sentry.createTransport(options, async (request) => {
        bodies.push(typeof request.body === 'string' ? request.body : new TextDecoder().decode(request.body));
        return { statusCode: 200 };
      });
    Sentry.init({
      ...reporterOptions('macos', recording),
      dsn: 'https://publickey@reports.example.test/1',
      // Every trace is sampled here; the product samples one in ten.
      tracesSampleRate: 1,
      integrations: [Sentry.breadcrumbsIntegration({ console: true, dom: false, fetch: false, xhr: false, history: false })],
    });
    run();
    await Sentry.flush(2000);
    return bodies;
  }

  it('scrubs a transaction and its spans, and still sends them', async () => {
    const bodies = await sent(() => {
      Sentry.startSpan(
        { name: 'upload for ana@mail.example.org', op: 'upload', attributes: { auth: 'Bearer tvdt_live_1', size: 3 } },
        () => {
          Sentry.startSpan(
            { name: 'GET https://api.example/me?email=ana%40mail.example.org', op: 'http.client', attributes: { token: 'tvdt_raw' } },
            () => undefined,
          );
        },
      );
    });
    const body = bodies.join('\n');
    expect(body).toContain('"type":"transaction"');
    expect(body).toContain('"op":"http.client"');
    expect(body).toContain('"size":3');
    for (const s of secrets) expect([s, body.includes(s)]).toEqual([s, false]);
  });

  it('scrubs the breadcrumbs of an error event, console warnings included', async () => {
    const bodies = await sent(() => {
      console.warn('confirm failed for', 'pi_3Mtw1AbC_secret_YrKJ', { client_secret: 'pi_3Mtw1AbC_secret_YrKJ' });
      Sentry.captureException(new Error('save failed'));
    });
    const body = bodies.join('\n');
    expect(body).toContain('save failed');
    expect(body).toContain('"category":"console"');
    for (const s of secrets) expect([s, body.includes(s)]).toEqual([s, false]);
  });
});

describe('reporter options', () => {
  it('are the fixed ones, with the platform from the native side', () => {
    const o = reporterOptions('macos');
    expect(o).toMatchObject({
      enabled: true,
      environment: 'production',
      release: '2.4.10',
      tracesSampleRate: 0.1,
      replaysSessionSampleRate: 0,
      replaysOnErrorSampleRate: 0,
      sendDefaultPii: false,
      initialScope: { tags: { app: 'desktop', app_version: '2.4.10', platform: 'macos' } },
    });
    // Built without an address: nothing is sent anywhere.
    expect(o.dsn).toBeUndefined();
  });
});
