import { describe, expect, it } from 'vitest';
import { installBridge } from '../../src/bridge/bridge';
import { nativeBridge, type PageInterface } from '../../src/bridge/native';
import { Channel, invoke, listen } from '../../src/ipc';
import { isHttpsUrl, isServiceLinkUrl, openServiceLink } from '../../src/native/opener';
import { installFake } from './fakeBridge';

// A page interface shaped like the one the native side injects.
function page(init: object) {
  const log: Array<[string, unknown]> = [];
  const handlers: Array<(m: { event: string; id: number; payload: unknown }) => void> = [];
  let next = 1;
  class NativeChannel {
    id = next++;
    constructor(public onmessage: (m: unknown) => void = () => {}) {}
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
    close() {}
  }
  const p: PageInterface = {
    invoke: async (command, args) => {
      log.push([command, JSON.parse(JSON.stringify(args ?? {}))]);
      if (command === 'sign_out') throw 'it failed';
      return { ok: true };
    },
    Channel: NativeChannel,
    listen: async (_event, handler) => {
      handlers.push(handler);
      return async () => log.push(['unlisten', null]);
    },
    init,
  };
  return { window: { __TV_IPC__: p } as unknown as Window, log, handlers };
}

describe('the native bridge', () => {
  it.each([
    ['no page interface', { } as unknown as Window, /page interface/],
    ['no platform', page({}).window, /platform/],
    ['an empty platform', page({ platform: '' }).window, /platform/],
  ])('refuses to start with %s', (_, w, message) => {
    expect(() => nativeBridge(w)).toThrow(message);
  });

  it('passes commands, channels and event payloads through', async () => {
    const p = page({ platform: 'macos' });
    installBridge(nativeBridge(p.window));
    const ch = new Channel<number>();
    expect(await invoke('start_mic_monitor', { onLevel: ch })).toEqual({ ok: true });
    expect(p.log[0]).toEqual(['start_mic_monitor', { onLevel: `__CHANNEL__:${ch.id}` }]);
    await expect(invoke('sign_out')).rejects.toBe('it failed');
    const seen: unknown[] = [];
    const unlisten = await listen('auth-success', (u) => seen.push(u));
    p.handlers[0]({ event: 'auth-success', id: 1, payload: { id: 'u' } });
    expect(seen).toEqual([{ id: 'u' }]);
    await unlisten();
    expect(p.log.at(-1)).toEqual(['unlisten', null]);
  });
});

describe('links from the service', () => {
  it.each([
    ['https://billing.example/portal', true],
    ['http://billing.example/portal', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['not a url', false],
  ])('%s opens: %s', async (url, opens) => {
    const fake = installFake().answer('plugin:opener|open_url', () => null);
    expect(isHttpsUrl(url)).toBe(opens);
    expect(isServiceLinkUrl(url)).toBe(opens);
    const result = openServiceLink(url);
    if (opens) await expect(result).resolves.toBeUndefined();
    else await expect(result).rejects.toBeTruthy();
    expect(fake.callsOf('plugin:opener|open_url').length).toBe(opens ? 1 : 0);
  });
});

describe('links from the local service', () => {
  it.each([
    ['http://127.0.0.1:8787/checkout/1', true],
    ['http://localhost:8787/portal', true],
    ['http://[::1]:8787/portal', true],
    ['http://127.0.0.1.evil.example/portal', false],
    ['http://localhost.evil.example/portal', false],
    ['ftp://127.0.0.1/portal', false],
  ])('%s opens: %s', async (url, opens) => {
    const fake = installFake().answer('plugin:opener|open_url', () => null);
    expect(isServiceLinkUrl(url)).toBe(opens);
    await (opens ? expect(openServiceLink(url)).resolves.toBeUndefined() : expect(openServiceLink(url)).rejects.toBeTruthy());
    expect(fake.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual(opens ? [url] : []);
  });
});
