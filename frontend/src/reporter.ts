// The page's error reporter and the scrubbing of what it sends.
import * as Sentry from '@sentry/browser';
import type { ErrorEvent as ReportEvent } from '@sentry/browser';
import { APP_VERSION, SENTRY_DSN, TOKEN_PREFIX } from './config';

export const REDACTED = '[REDACTED]';

// Small letters for ASCII only, as the native scrubber compares.
const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// An e-mail address: a local part character, "@", domain labels each followed
// by ".", then two ASCII letters.
const EMAIL = /[A-Za-z0-9._%+-]@(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}/;

// Whether a text carries a secret: a desktop token in any form (after "Bearer"
// and any white space, or bare), a secret reference, a presigned URL's
// signature, an e-mail address. The native scrubber applies the same rules
// (tests/fixtures/scrub_cases.json holds the cases both test suites read).
export function holdsSecret(text: string, tokenPrefix: string = TOKEN_PREFIX): boolean {
  const lower = asciiLower(text);
  return (
    lower.includes(asciiLower(tokenPrefix)) ||
    lower.includes('op://tollivance') ||
    lower.includes('x-amz-signature') ||
    EMAIL.test(text)
  );
}

// Names whose values are secrets wherever they appear (headers, query pairs, data maps).
const SECRET_NAMES = new Set(['authorization', 'proxy-authorization', 'cookie', 'set-cookie', 'x-api-key', 'x-amz-signature']);
const isSecretName = (name: string) => SECRET_NAMES.has(asciiLower(name));

// Every string at any depth; values under secret names are redacted.
function scrubAll(value: unknown, tokenPrefix: string, seen: WeakSet<object>): unknown {
  if (typeof value === 'string') return holdsSecret(value, tokenPrefix) ? REDACTED : value;
  if (value === null || typeof value !== 'object' || seen.has(value)) return value;
  seen.add(value);
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) value[i] = scrubAll(value[i], tokenPrefix, seen);
    return value;
  }
  const obj = value as Record<string, unknown>;
  for (const key of Object.keys(obj)) {
    if (isSecretName(key) && obj[key] !== null && obj[key] !== undefined) obj[key] = REDACTED;
    else obj[key] = scrubAll(obj[key], tokenPrefix, seen);
  }
  return value;
}

// Removes what identifies the user and what carries a secret. The event is
// always sent.
export function scrubEvent<E extends ReportEvent>(event: E, tokenPrefix: string = TOKEN_PREFIX): E {
  if (event.user) {
    delete event.user.email;
    delete event.user.username;
    event.user.ip_address = null;
  }

  // Secret request headers leave no trace, not even their names.
  const headers = event.request?.headers;
  if (headers) {
    for (const name of Object.keys(headers)) {
      if (isSecretName(name)) delete headers[name];
    }
  }

  // Then every string of the event by the same rules: message, log entry and
  // its parameters, exceptions with their frames' variables, threads, extra,
  // tags, contexts, breadcrumbs, the request's URL, query and body.
  scrubAll(event, tokenPrefix, new WeakSet());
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

// Starts reporting; `early` are errors caught before the reporter loaded.
export function startReporter(platform: string, early: unknown[] = []): void {
  Sentry.init(reporterOptions(platform));
  for (const e of early) Sentry.captureException(e);
}
