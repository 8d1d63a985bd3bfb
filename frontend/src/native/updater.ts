// The updater plug-in: asks the update host for a newer version, downloads it
// (the native side verifies its signature) and installs it, each a call of its
// own so that the install waits for the user's word.
import { Channel, invoke } from '../ipc';

export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: Record<string, unknown>;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

// The available update, or null when the running version is the latest.
export async function checkForUpdate(): Promise<UpdateHandle | null> {
  return (await invoke<UpdateHandle | null>('plugin:updater|check')) ?? null;
}

// Downloads and verifies the update; answers the resource id of its bytes.
export async function downloadUpdate(rid: number, onEvent: (e: DownloadEvent) => void = () => {}): Promise<number> {
  const channel = new Channel<DownloadEvent>(onEvent);
  try {
    return await invoke<number>('plugin:updater|download', { onEvent: channel, rid });
  } finally {
    channel.close();
  }
}

export function installUpdate(updateRid: number, bytesRid: number): Promise<void> {
  return invoke<void>('plugin:updater|install', { updateRid, bytesRid });
}
