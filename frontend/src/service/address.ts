// The page's service address: the native side's API base, read once at
// start-up. The page's own calls to the service (billing, telemetry) go there,
// and the window's security policy admits that origin. A failed read falls back
// to the service origin the page was built with.
import { SERVICE_ORIGIN } from '../config';
import { invoke } from '../ipc';

let address: Promise<string> | null = null;

const withoutTrailingSlash = (url: string) => url.replace(/\/+$/, '');

export function serviceAddress(): Promise<string> {
  address ??= invoke<string>('get_api_base').then(
    (base) => (typeof base === 'string' && base !== '' ? withoutTrailingSlash(base) : SERVICE_ORIGIN),
    () => SERVICE_ORIGIN,
  );
  return address;
}

// `path` (starting with "/") under the service address.
export async function serviceUrl(path: string): Promise<string> {
  return (await serviceAddress()) + path;
}

// Tests start each page afresh.
export function forgetServiceAddress(): void {
  address = null;
}
