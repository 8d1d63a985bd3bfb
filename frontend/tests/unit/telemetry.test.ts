import { beforeEach, describe, expect, it, vi } from 'vitest';
import { forgetServiceAddress, serviceAddress, serviceUrl } from '../../src/service/address';
import {
  buildTelemetryEvent,
  sendUpdateTelemetry,
  TELEMETRY_PATH,
  type Breadcrumb,
  type TelemetryDeps,
} from '../../src/state/telemetry';
import { installFake } from './fakeBridge';

const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const WIN_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
const at = new Date('2026-12-17T10:11:12.345Z');

function deps(over: Partial<TelemetryDeps> = {}) {
  const crumbs: Breadcrumb[] = [];
  const posts: Array<{ url: string; init: RequestInit }> = [];
  const d: TelemetryDeps = {
    breadcrumb: (b) => crumbs.push(b),
    deviceToken: async () => 'tvdt_secret',
    url: async (path) => `http://127.0.0.1:4100${path}`,
    post: async (url, init) => (posts.push({ url, init }), { ok: true, status: 202 }),
    userAgent: () => LINUX_UA,
    now: () => at,
    ...over,
  };
  return { d, crumbs, posts };
}

describe('the telemetry event', () => {
  it.each([
    [MAC_UA, 'macos', 'universal'],
    [LINUX_UA, 'macos', 'universal'],
    [WIN_UA, 'windows', 'x64'],
  ])('from the user agent %s: platform %s, arch %s', (ua, platform, arch) => {
    expect(buildTelemetryEvent('update_check_started', {}, { userAgent: () => ua, now: () => at })).toEqual({
      event_type: 'update_check_started',
      app_version: '2.4.10',
      platform,
      arch,
      occurred_at: '2026-12-17T10:11:12.345Z',
    });
  });

  it('carries the kept update versions when there are some, and keeps a given time', () => {
    const e = buildTelemetryEvent(
      'update_download_started',
      { from_version: '2.4.10', to_version: '2.4.11' },
      { userAgent: () => MAC_UA, now: () => at },
      '2026-01-01T00:00:00.000Z',
    );
    expect(Object.keys(e)).toEqual([
      'event_type', 'app_version', 'platform', 'arch', 'occurred_at', 'from_version', 'to_version',
    ]);
    expect(e).toMatchObject({ from_version: '2.4.10', to_version: '2.4.11', occurred_at: '2026-01-01T00:00:00.000Z' });
  });
});

describe('sending telemetry', () => {
  it('posts the event to the service address with the device token', async () => {
    const { d, posts, crumbs } = deps();
    await sendUpdateTelemetry('update_check_started', { from_version: '2.4.10', to_version: '2.4.11' }, d);
    expect(posts).toHaveLength(1);
    expect(posts[0].url).toBe(`http://127.0.0.1:4100${TELEMETRY_PATH}`);
    expect(posts[0].init.method).toBe('POST');
    expect(posts[0].init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tvdt_secret' });
    expect(JSON.parse(posts[0].init.body as string)).toEqual({
      event_type: 'update_check_started',
      app_version: '2.4.10',
      platform: 'macos',
      arch: 'universal',
      occurred_at: at.toISOString(),
      from_version: '2.4.10',
      to_version: '2.4.11',
    });
    expect(crumbs).toEqual([
      {
        category: 'updater',
        type: 'info',
        message: 'update_check_started',
        data: { app_version: '2.4.10', platform: 'macos', arch: 'universal', from_version: '2.4.10', to_version: '2.4.11' },
      },
    ]);
    expect(JSON.stringify(crumbs)).not.toContain('tvdt_secret');
  });

  it.each([
    ['signed out', async () => Promise.reject('Not authenticated'), 'telemetry skipped: no device token (signed out)'],
    ['an empty token', async () => '', 'telemetry skipped: empty device token'],
  ])('with %s nothing is posted, and a breadcrumb says why', async (_, deviceToken, message) => {
    const { d, posts, crumbs } = deps({ deviceToken });
    await sendUpdateTelemetry('update_check_failed', {}, d);
    expect(posts).toEqual([]);
    expect(crumbs.map((c) => c.message)).toEqual(['update_check_failed', message]);
    expect(crumbs[1]).toMatchObject({ category: 'updater', type: 'info' });
  });

  it.each([
    ['a non-2xx answer', async () => ({ ok: false, status: 503 }), { message: 'telemetry POST non-2xx', data: { status: 503, event_type: 'update_install_failed' } }],
    ['a failed request', async () => Promise.reject(new TypeError('Failed to fetch')), { message: 'telemetry POST threw', data: { event_type: 'update_install_failed', error: 'Failed to fetch' } }],
  ])('%s leaves a warning breadcrumb and never throws', async (_, post, crumb) => {
    const { d, crumbs } = deps({ post });
    await expect(sendUpdateTelemetry('update_install_failed', {}, d)).resolves.toBeUndefined();
    expect(crumbs.at(-1)).toEqual({ category: 'updater', level: 'warning', ...crumb });
  });
});

describe('the service address', () => {
  beforeEach(() => forgetServiceAddress());

  it('is the native API base, asked once', async () => {
    const fake = installFake().answer('get_api_base', () => 'http://127.0.0.1:4100/');
    expect(await serviceUrl('/api/desktop/telemetry')).toBe('http://127.0.0.1:4100/api/desktop/telemetry');
    expect(await serviceAddress()).toBe('http://127.0.0.1:4100');
    expect(fake.callsOf('get_api_base')).toHaveLength(1);
  });

  it('falls back to the built-in service origin when the native side cannot say', async () => {
    installFake().fail('get_api_base', 'no');
    expect(await serviceAddress()).toBe('https://api.tollivance.com');
  });
});

describe('the updater reports through telemetry', () => {
  it('signed out, every step still changes the state but nothing is posted', async () => {
    forgetServiceAddress();
    const fake = installFake()
      .answer('get_api_base', () => 'http://127.0.0.1:4100')
      .fail('get_device_token', 'Not authenticated')
      .answer('plugin:updater|check', () => null);
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    const { UpdaterMachine } = await import('../../src/state/updater');
    const m = new UpdaterMachine();
    await m.check();
    await new Promise((r) => setTimeout(r, 0));
    expect(m.state.value).toBe('no_update');
    expect(fake.callsOf('get_device_token')).toHaveLength(2);
    expect(fetchSpy).not.toHaveBeenCalled();
    fetchSpy.mockRestore();
  });
});
