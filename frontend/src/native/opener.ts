// The URL opener plug-in: opens a URL in the system browser.
import { invoke } from '../ipc';

export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

// Addresses that come from the service (billing pages and the like) are
// opened only when they are https URLs, or http ones on this machine's
// loopback, where the local service runs.
export function isHttpsUrl(text: string): boolean {
  try {
    return new URL(text).protocol === 'https:';
  } catch {
    return false;
  }
}

const LOOPBACK_HOSTS: ReadonlySet<string> = new Set(['127.0.0.1', 'localhost', '[::1]']);

export function isServiceLinkUrl(text: string): boolean {
  if (isHttpsUrl(text)) return true;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname);
  } catch {
    return false;
  }
}

export async function openServiceLink(url: string): Promise<void> {
  if (!isServiceLinkUrl(url)) throw `refused to open an address that is neither https nor loopback`;
  await openUrl(url);
}

// A page of the service (`path` under the API base) in the system browser;
// when the opener fails, as a new-window request of the page, which the
// framework hands to the same scoped opener. Nothing opens when the API base
// cannot be read.
export async function openServicePage(path: string): Promise<void> {
  let url: string;
  try {
    url = (await invoke('get_api_base')) + path;
  } catch {
    return;
  }
  try {
    await openServiceLink(url);
  } catch {
    window.open(url, '_blank');
  }
}
