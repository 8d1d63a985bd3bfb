// The bridge over the page interface that the native side puts into the
// application's top frame (window.__TV_IPC__): invoke, channels, events and the
// init values of this launch.
import type { Bridge, BridgeInit, ChannelPort } from './bridge';

interface NativeChannel {
  readonly id: number;
  onmessage: (message: unknown) => void;
  toJSON(): string;
  close(): void;
}

export interface PageInterface {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  Channel: new (onmessage?: (message: unknown) => void) => NativeChannel;
  listen(
    event: string,
    handler: (message: { event: string; id: number; payload: unknown }) => void,
  ): Promise<() => Promise<unknown>>;
  init: Partial<BridgeInit>;
}

declare global {
  interface Window {
    __TV_IPC__?: PageInterface;
  }
}

export function nativeBridge(w: Window = window): Bridge {
  const page = w.__TV_IPC__;
  if (!page) throw new Error('the native page interface is missing');
  const platform = page.init?.platform;
  if (typeof platform !== 'string' || platform === '') throw new Error('the native side gave no platform');

  return {
    init: { platform },
    invoke: (command, args) => page.invoke(command, args),
    openChannel(onMessage): ChannelPort {
      const ch = new page.Channel(onMessage);
      return { id: ch.id, toJSON: () => ch.toJSON(), close: () => ch.close() };
    },
    async listen(event, handler) {
      const unlisten = await page.listen(event, (m) => handler(m.payload));
      return async () => {
        await unlisten();
      };
    },
  };
}
