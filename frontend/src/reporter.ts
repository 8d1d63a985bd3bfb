// The page's error reporter and the scrubbing of what it sends.
import * as Sentry from '@sentry/browser';
import type { ErrorEvent as ReportEvent } from '@sentry/browser';
import { APP_VERSION, SENTRY_DSN, TOKEN_PREFIX } from './config';

export const REDACTED = '[REDACTED]';

const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A desktop token behind the word Bearer, or a secret reference.
export function secretPattern(tokenPrefix: string): RegExp {
  return new RegExp(`bearer\\s+${escapeRegExp(tokenPrefix)}|op://tollivance`, 'i');
}

const SECRET_HEADERS = new Set(['authorization', 'cookie', 'set-cookie', 'proxy-authorization']);

// Removes what identifies the user and what carries a secret. The event is
// always sent.
export function scrubEvent<E extends ReportEvent>(event: E, tokenPrefix: string = TOKEN_PREFIX): E {
  const secret = secretPattern(tokenPrefix);
  const hides = (text: unknown) => typeof text === 'string' && secret.test(text);

  if (event.user) {
    delete event.user.email;
    delete event.user.username;
    event.user.ip_address = null;
  }

  const headers = event.request?.headers;
  if (headers) {
    for (const name of Object.keys(headers)) {
      if (SECRET_HEADERS.has(name.toLowerCase())) delete headers[name];
    }
  }

  if (event.breadcrumbs) {
    event.breadcrumbs = event.breadcrumbs.filter((b) => {
      let data: string;
      try {
        data = JSON.stringify(b.data ?? {});
      } catch {
        data = '{}';
      }
      return !secret.test(`${data} ${b.message ?? ''}`);
    });
  }

  if (event.extra) {
    for (const [key, value] of Object.entries(event.extra)) {
      if (hides(value)) event.extra[key] = REDACTED;
    }
  }

  // A token that slipped into an error text would otherwise leave with it.
  if (hides(event.message)) event.message = REDACTED;
  if (event.logentry && hides(event.logentry.message)) event.logentry.message = REDACTED;
  for (const ex of event.exception?.values ?? []) {
    if (hides(ex.value)) ex.value = REDACTED;
  }
  return event;
}

export function reporterOptions(platform: string): Sentry.BrowserOptions {
  return {
    dsn: SENTRY_DSN || undefined,
    enabled: true,
    environment: 'production',
    release: APP_VERSION,
    integrations: [Sentry.browserTracingIntegration()],
    tracesSampleRate: 0.1,
    replaysSessionSampleRate: 0,
    replaysOnErrorSampleRate: 0,
    sendDefaultPii: false,
    initialScope: { tags: { app: 'desktop', app_version: APP_VERSION, platform } },
    beforeSend: (event) => scrubEvent(event),
  };
}

export function startReporter(platform: string): void {
  Sentry.init(reporterOptions(platform));
}
