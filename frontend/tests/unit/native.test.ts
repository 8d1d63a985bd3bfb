import { describe, expect, it } from 'vitest';
import { installBridge } from '../../src/bridge/bridge';
import { nativeBridge, type PageInterface } from '../../src/bridge/native';
import { Channel, invoke, listen } from '../../src/ipc';
import { isHttpsUrl, isServiceLinkUrl, openServiceLink } from '../../src/native/opener';
import { signal } from '@preact/signals';
import { MicMonitor } from '../../src/mic/micMonitor';
import { installFake, settle } from './fakeBridge';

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

describe('channels', () => {
  it('the monitor closes its level channel when it stops; a late message moves nothing', async () => {
    const fake = installFake();
    for (const c of ['request_mic_permission', 'start_mic_monitor', 'stop_mic_monitor']) fake.answer(c, () => null);
    const wanted = signal<string | null | undefined>('dev-1');
    const monitor = new MicMonitor();
    monitor.follow(wanted);
    await settle();
    const id = Number(String(fake.callsOf('start_mic_monitor')[0].args.onLevel).split(':')[1]);
    fake.send(id, { stream: 'mic', level: 0.5, peak: 0.7 });
    expect(monitor.level.value).toBe(0.5);
    wanted.value = undefined;
    expect(fake.openChannels()).not.toContain(id);
    fake.send(id, { stream: 'mic', level: 0.9, peak: 1 });
    expect(monitor.level.value).toBe(0);
    monitor.dispose();
  });

  it('a closed channel hands on nothing its port still delivers', () => {
    const delivered: Array<(m: unknown) => void> = [];
    installBridge({
      init: { platform: 'macos' },
      invoke: async () => null,
      openChannel: (onMessage) => {
        delivered.push(onMessage);
        return { id: 1, toJSON: () => '__CHANNEL__:1', close: () => {} };
      },
      listen: async () => async () => {},
    });
    const seen: unknown[] = [];
    const ch = new Channel<number>((m) => seen.push(m));
    delivered[0](1);
    ch.close();
    delivered[0](2);
    expect(seen).toEqual([1]);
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
