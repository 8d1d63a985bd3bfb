// The page's error reporter: the client, its options and the transport that
// scrubs what it sends (the scrubbing is scrub.ts).
import * as Sentry from '@sentry/browser';
import type { Event as ReportEvent } from '@sentry/browser';
import { APP_VERSION, SENTRY_DSN, TOKEN_PREFIX } from './config';
import { scrubAll, scrubEvent } from './scrub';

type MakeTransport = NonNullable<Sentry.BrowserOptions['transport']>;
type Envelope = Parameters<ReturnType<MakeTransport>['send']>[0];

// The last step before anything leaves: the envelope's header (its trace
// context names the transaction) and every item in it (events, transactions,
// sessions, spans) pass the same scrub. Binary items are not scrubbed; the
// page sends none.
export function scrubEnvelope<T extends Envelope>(envelope: T, tokenPrefix: string = TOKEN_PREFIX): T {
  scrubAll(envelope[0], tokenPrefix, new WeakSet());
  for (const item of envelope[1]) {
    const payload: unknown = item[1];
    if (payload !== null && typeof payload === 'object' && !ArrayBuffer.isView(payload)) {
      scrubEvent(payload as ReportEvent, tokenPrefix);
    }
  }
  return envelope;
}

function scrubbingTransport(make: MakeTransport): MakeTransport {
  return (options) => {
    const inner = make(options);
    return {
      send: (envelope) => inner.send(scrubEnvelope(envelope)),
      flush: (timeout) => inner.flush(timeout),
    };
  };
}

// `transport` sends the envelopes (the browser's fetch unless a test records them).
export function reporterOptions(
  platform: string,
  transport: MakeTransport = Sentry.makeFetchTransport,
): Sentry.BrowserOptions {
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
    // Every kind of event passes the same scrub: errors and messages,
    // transactions, each span on its own, and at last every envelope.
    beforeSend: (event) => scrubEvent(event),
    beforeSendTransaction: (event) => scrubEvent(event),
    beforeSendSpan: (span) => scrubAll(span, TOKEN_PREFIX, new WeakSet()) as typeof span,
    transport: scrubbingTransport(transport),
  };
}

// Starts reporting; `early` are errors caught before the reporter loaded.
export function startReporter(platform: string, early: unknown[] = []): void {
  Sentry.init(reporterOptions(platform));
  for (const e of early) Sentry.captureException(e);
}
