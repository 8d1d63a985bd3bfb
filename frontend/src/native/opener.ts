// The URL opener plug-in: opens a URL in the system browser.
import { invoke } from '../ipc';

export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

// Addresses that come from the service (billing pages and the like) are
// opened only when they are https URLs.
export function isHttpsUrl(text: string): boolean {
  try {
    return new URL(text).protocol === 'https:';
  } catch {
    return false;
  }
}

export async function openServiceLink(url: string): Promise<void> {
  if (!isHttpsUrl(url)) throw `refused to open a non-https address`;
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
