// Telemetry of the updater: one event per reported step, posted to the
// service address with the device token, and left as a breadcrumb for the
// error reporter. Signed out, nothing is posted. Never throws.
import * as Sentry from '@sentry/browser';
import { APP_VERSION } from '../config';
import { errorText, invoke } from '../ipc';
import { serviceUrl } from '../service/address';

export const TELEMETRY_PATH = '/api/desktop/telemetry';

export interface UpdateTelemetryEvent {
  event_type: string;
  app_version: string;
  platform: string;
  arch: string;
  occurred_at: string;
  from_version?: string;
  to_version?: string;
}

export interface TelemetryVersions {
  from_version?: string;
  to_version?: string;
}

export interface Breadcrumb {
  category: string;
  type?: string;
  level?: 'info' | 'warning';
  message: string;
  data?: Record<string, unknown>;
}

export interface TelemetryDeps {
  breadcrumb(b: Breadcrumb): void;
  deviceToken(): Promise<string>;
  url(path: string): Promise<string>;
  post(url: string, init: RequestInit): Promise<{ ok: boolean; status: number }>;
  userAgent(): string;
  now(): Date;
}

export const defaultTelemetryDeps: TelemetryDeps = {
  breadcrumb: (b) => Sentry.addBreadcrumb(b),
  deviceToken: () => invoke<string>('get_device_token'),
  url: serviceUrl,
  post: (url, init) => fetch(url, init),
  userAgent: () => navigator.userAgent,
  now: () => new Date(),
};

// "windows"/"x64" when the user agent names Windows; otherwise the macOS
// values the service expects from this program.
export function telemetryPlatform(userAgent: string): { platform: string; arch: string } {
  return userAgent.toLowerCase().includes('win')
    ? { platform: 'windows', arch: 'x64' }
    : { platform: 'macos', arch: 'universal' };
}

export function buildTelemetryEvent(
  eventType: string,
  versions: TelemetryVersions,
  deps: Pick<TelemetryDeps, 'userAgent' | 'now'> = defaultTelemetryDeps,
  occurredAt?: string,
): UpdateTelemetryEvent {
  const event: UpdateTelemetryEvent = {
    event_type: eventType,
    app_version: APP_VERSION,
    ...telemetryPlatform(deps.userAgent()),
    occurred_at: occurredAt ?? deps.now().toISOString(),
  };
  if (versions.from_version !== undefined) event.from_version = versions.from_version;
  if (versions.to_version !== undefined) event.to_version = versions.to_version;
  return event;
}

export async function sendUpdateTelemetry(
  eventType: string,
  versions: TelemetryVersions,
  deps: TelemetryDeps = defaultTelemetryDeps,
): Promise<void> {
  const event = buildTelemetryEvent(eventType, versions, deps);
  const info = (message: string, data?: Record<string, unknown>) =>
    deps.breadcrumb({ category: 'updater', type: 'info', message, ...(data ? { data } : {}) });
  info(event.event_type, {
    app_version: event.app_version,
    platform: event.platform,
    arch: event.arch,
    from_version: event.from_version,
    to_version: event.to_version,
  });

  let token: string;
  try {
    token = await deps.deviceToken();
  } catch {
    info('telemetry skipped: no device token (signed out)');
    return;
  }
  if (typeof token !== 'string' || token === '') {
    info('telemetry skipped: empty device token');
    return;
  }

  try {
    const response = await deps.post(await deps.url(TELEMETRY_PATH), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify(event),
    });
    if (!response.ok) {
      deps.breadcrumb({
        category: 'updater',
        level: 'warning',
        message: 'telemetry POST non-2xx',
        data: { status: response.status, event_type: event.event_type },
      });
    }
  } catch (e) {
    deps.breadcrumb({
      category: 'updater',
      level: 'warning',
      message: 'telemetry POST threw',
      data: { event_type: event.event_type, error: errorText(e) },
    });
  }
}
