import { describe, expect, it } from 'vitest';
import type { ErrorEvent } from '@sentry/browser';
import { REDACTED, reporterOptions, scrubEvent } from '../../src/reporter';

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

  it('drops breadcrumbs that carry a desktop token or a secret reference', () => {
    const e = scrub({
      breadcrumbs: [
        { message: 'fetch', data: { auth: 'BEARER   TVDT_abc' } },
        { message: 'header Bearer\ttvdt_xyz' },
        { message: 'vault op://Tollivance/key' },
        { message: 'other bearer', data: { auth: 'Bearer abc.def' } },
        { message: 'plain' },
        { data: { n: 1 } },
      ],
    });
    expect(e.breadcrumbs?.map((b) => b.message)).toEqual(['other bearer', 'plain', undefined]);
  });

  it('redacts matching string values of extra data only', () => {
    const e = scrub({
      extra: { token: 'header: bearer tvdt_1', ref: 'op://tollivance/x', n: 5, nested: { t: 'bearer tvdt_2' }, ok: 'fine' },
    });
    expect(e.extra).toEqual({ token: REDACTED, ref: REDACTED, n: 5, nested: { t: 'bearer tvdt_2' }, ok: 'fine' });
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
