// The one seam between the page and the native side. Everything the page asks
// of the native side (commands, channels, events, init values) goes through a
// Bridge; the running application installs the native one at start, tests a
// fake with the same shape.

// Values the native side hands the page when it loads it.
export interface BridgeInit {
  // The protocol platform the native side speaks for ("macos" here), never
  // guessed from the browser's own platform string.
  platform: string;
}

// A receiving end for messages streamed by a command. Passed as a command
// argument, it turns into the text the native side resolves to the channel.
export interface ChannelPort {
  readonly id: number;
  toJSON(): string;
  close(): void;
}

export interface Bridge {
  readonly init: BridgeInit;
  // Answers the command's success value, or rejects with its message string.
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  openChannel(onMessage: (message: unknown) => void): ChannelPort;
  // Answers a function that stops listening.
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>;
}

let installed: Bridge | null = null;

export function installBridge(b: Bridge): void {
  installed = b;
}

export function bridge(): Bridge {
  if (!installed) throw new Error('no bridge to the native side is installed');
  return installed;
}

export function channelValue(id: number): string {
  return `__CHANNEL__:${id}`;
}
