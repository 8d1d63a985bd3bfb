// Typed commands, channels and events over the installed bridge.
import { bridge, type ChannelPort } from './bridge/bridge';
import type { AnswerOf, ArgsParam, CommandName } from './commands';

// The application's own commands, with the argument shapes of ./commands.
export function invoke<K extends CommandName>(command: K, ...args: ArgsParam<K>): Promise<AnswerOf<K>>;
// A plug-in's command ("plugin:NAME|COMMAND"), typed by its wrapper in ./native.
export function invoke<T = unknown>(command: `plugin:${string}`, args?: Record<string, unknown>): Promise<T>;
export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return bridge().invoke(command, args);
}

// A command failure arrives as a plain message string; anything else thrown
// along the way is turned into its text.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// Messages streamed by a command, in the order the native side sent them. A
// closed channel is forgotten by the page and hands on nothing more, whatever
// the native side still sends to it.
export class Channel<T = unknown> {
  onmessage: (message: T) => void;
  private readonly port: ChannelPort;
  private closed = false;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.port = bridge().openChannel((m) => {
      if (!this.closed) this.onmessage(m as T);
    });
  }

  get id(): number {
    return this.port.id;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.port.close();
  }

  toJSON(): string {
    return this.port.toJSON();
  }
}

export type UnlistenFn = () => Promise<void>;

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  return bridge().listen(event, (p) => handler(p as T));
}

export function protocolPlatform(): string {
  return bridge().init.platform;
}
