// Constants fixed when the page is built.
declare const __TV_VERSION__: string;
declare const __TV_SERVICE_ORIGIN__: string;
declare const __TV_TOKEN_PREFIX__: string;
declare const __TV_SENTRY_DSN__: string;
declare const __TV_PAYMENT_PUBLISHABLE_KEY__: string;

// Changes together with the application's manifest and the native build.
export const APP_VERSION: string = __TV_VERSION__;
// The service's web origin (https), for the page's own calls and links.
export const SERVICE_ORIGIN: string = __TV_SERVICE_ORIGIN__;
export const TOKEN_PREFIX: string = __TV_TOKEN_PREFIX__;
export const SENTRY_DSN: string = __TV_SENTRY_DSN__;
// The payment provider's publishable key (empty: the bank's confirmation step
// cannot run and a refill that needs it stays unconfirmed).
export const PAYMENT_PUBLISHABLE_KEY: string = __TV_PAYMENT_PUBLISHABLE_KEY__;
