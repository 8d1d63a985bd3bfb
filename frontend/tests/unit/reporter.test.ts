import { describe, expect, it } from 'vitest';
import type { ErrorEvent } from '@sentry/browser';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { REDACTED, holdsSecret, reporterOptions, scrubEvent } from '../../src/reporter';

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
    const e = scrub({ user: { id: 'u1', email: 'a@b.c', username: 'ada', ip_address: '10.0.0.1' } });
    expect(e.user).toEqual({ id: 'u1', ip_address: null });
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
