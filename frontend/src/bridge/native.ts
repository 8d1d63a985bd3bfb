// The bridge over the page interface that the native side's init script puts
// into every page of the window: invoke, callbacks registered by number (for
// channels and events) and the init values.
import { channelValue, type Bridge, type BridgeInit, type ChannelPort } from './bridge';

export interface PageInterface {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (value: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __TV_INTERNALS__?: PageInterface;
    __TV_INIT__?: Partial<BridgeInit>;
  }
}

interface EventMessage {
  event: string;
  id: number;
  payload: unknown;
}

export function nativeBridge(w: Window = window): Bridge {
  const page = w.__TV_INTERNALS__;
  if (!page) throw new Error('the native page interface is missing');
  const platform = w.__TV_INIT__?.platform;
  if (typeof platform !== 'string' || platform === '') throw new Error('the native side gave no platform');

  return {
    init: { platform },
    invoke: (command, args) => page.invoke(command, args),
    openChannel(onMessage): ChannelPort {
      const id = page.transformCallback(onMessage);
      return { id, toJSON: () => channelValue(id), close: () => page.unregisterCallback(id) };
    },
    async listen(event, handler) {
      const callback = page.transformCallback((m) => handler((m as EventMessage).payload));
      let eventId: number;
      try {
        eventId = (await page.invoke('plugin:event|listen', {
          event,
          target: { kind: 'Any' },
          handler: callback,
        })) as number;
      } catch (e) {
        page.unregisterCallback(callback);
        throw e;
      }
      return async () => {
        page.unregisterCallback(callback);
        await page.invoke('plugin:event|unlisten', { event, eventId });
      };
    },
  };
}
