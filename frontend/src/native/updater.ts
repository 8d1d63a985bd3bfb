// The updater plug-in: asks the update host for a newer version, downloads it,
// verifies its signature natively and installs it.
import { Channel, invoke } from '../ipc';

export interface UpdateMetadata {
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

export interface Update extends UpdateMetadata {
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
}

// The available update, or null when the running version is the latest.
export async function checkForUpdate(options: { timeout?: number } = {}): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>('plugin:updater|check', { ...options });
  if (!meta) return null;
  return {
    ...meta,
    async downloadAndInstall(onEvent) {
      const channel = new Channel<DownloadEvent>(onEvent ?? (() => {}));
      try {
        await invoke('plugin:updater|download_and_install', { rid: meta.rid, onEvent: channel });
      } finally {
        channel.close();
      }
    },
  };
}
