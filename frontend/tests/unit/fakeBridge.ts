// A bridge with scripted answers for tests: a call log, answers a test can
// hold open, channel messages and events injected by the test, and a settings
// store kept in memory.
import { channelValue, installBridge, type Bridge, type ChannelPort } from '../../src/bridge/bridge';

type Answer = (args: Record<string, unknown>) => unknown;

export interface Held {
  args: Record<string, unknown>;
  resolve(value?: unknown): void;
  reject(message: string): void;
}

export class FakeBridge implements Bridge {
  init = { platform: 'macos' };
  calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  store = new Map<string, unknown>();
  private answers = new Map<string, Answer>();
  private holds = new Map<string, Held[]>();
  private holding = new Set<string>();
  private channels = new Map<number, (m: unknown) => void>();
  private listeners = new Map<string, Set<(p: unknown) => void>>();
  private nextId = 1;

  constructor() {
    this.answer('plugin:store|load', () => 7);
    this.answer('plugin:store|get', (a) => {
      const k = a.key as string;
      return this.store.has(k) ? [this.store.get(k), true] : [null, false];
    });
    this.answer('plugin:store|set', (a) => {
      this.store.set(a.key as string, a.value);
      return null;
    });
  }

  // The command answers with what `answer` returns; a thrown string rejects.
  answer(command: string, answer: Answer): this {
    this.answers.set(command, answer);
    return this;
  }

  fail(command: string, message: string): this {
    return this.answer(command, () => {
      throw message;
    });
  }

  // Calls of the command stay open until the test settles them (see held()).
  hold(command: string): this {
    this.holding.add(command);
    return this;
  }

  held(command: string): Held[] {
    return this.holds.get(command) ?? [];
  }

  callsOf(command: string) {
    return this.calls.filter((c) => c.command === command);
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
    if (this.holding.has(command)) {
      return new Promise((resolve, reject) => {
        const list = this.holds.get(command) ?? [];
        list.push({ args, resolve, reject });
        this.holds.set(command, list);
      });
    }
    const a = this.answers.get(command);
    if (!a) return Promise.reject(`Command ${command} not found`);
    try {
      return Promise.resolve(a(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  openChannel(onMessage: (m: unknown) => void): ChannelPort {
    const id = this.nextId++;
    this.channels.set(id, onMessage);
    return { id, toJSON: () => channelValue(id), close: () => this.channels.delete(id) };
  }

  // The identifiers of the channels the page has not closed.
  openChannels(): number[] {
    return [...this.channels.keys()];
  }

  send(channelId: number, message: unknown): void {
    this.channels.get(channelId)?.(message);
  }

  async listen(event: string, handler: (p: unknown) => void) {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return async () => {
      set.delete(handler);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}

export function installFake(): FakeBridge {
  const fake = new FakeBridge();
  installBridge(fake);
  return fake;
}

// Lets every answer that is already settled reach its awaiting code.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
