// The scrubbing of the page's error reports: what every event, span and
// envelope passes through before it leaves. The native twin is
// src/app/scrubbing.cpp.
import type { Event as ReportEvent } from '@sentry/browser';
import { TOKEN_PREFIX } from './config';

export const REDACTED = '[REDACTED]';

// Small letters for ASCII only, as the native scrubber compares.
const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// An e-mail address: a local part character or a quoted local part ("…", not
// empty, at the start or after a character that is neither a local part
// character nor a quote, so that in `"to": "@x.example"` the ": " between two
// strings is no local part), "@", domain labels each followed by ".", then two
// ASCII letters or a non-ASCII character (international domains). Non-ASCII
// characters count as letters on both sides of the "@".
const EMAIL = /(?:[A-Za-z0-9._%+\-\u0080-\uffff]|(?:^|[^A-Za-z0-9._%+\-\u0080-\uffff"])"[^"]+")@(?:[A-Za-z0-9\-\u0080-\uffff]+\.)+(?:[A-Za-z]{2}|[\u0080-\uffff])/;

// A payment intent's client secret ("pi_…_secret_…", "seti_…_secret_…").
const CLIENT_SECRET = /(?:^|[^a-z0-9_])[a-z]+_[a-z0-9]+_secret_[a-z0-9]/;

// A payment provider's secret or restricted key ("sk_live_…", "rk_test_…").
const PAYMENT_KEY = /(?:^|[^a-z0-9_])[sr]k_(?:live|test)_[a-z0-9]/;

// An address with a password in its user part ("https://user:pass@host/"): a
// scheme character, "://", then up to "@" characters that are neither "/", "?",
// "#", "@" nor white space, with a ":" that is not the last of them (an empty
// password, "user:@host", is none). The first ":" is found without going back,
// and the user part ends at the next "/": one pass over a text in all.
const PASSWORD_IN_ADDRESS = /[a-z0-9+.-]:\/\/[^/?#@ \t\n\r\f\v:]*:[^/?#@ \t\n\r\f\v]+@/;

// The longest cookie name a cookie pair is looked for with: a cookie's name is
// short, and the bound keeps a long text with many "cookie:" in it from being
// read again from each of them.
const MAX_COOKIE_NAME = 256;

// A name=value or "name": value pair whose value is a secret: any value of a
// password, client secret, PKCE verifier, signature, access, refresh or ID
// token or API key; "Basic" and credentials after an authorization (a bearer
// token of another form stays); a cookie (a name, "=", a value). "code" (a
// sign-in code) and "signature" (a signed URL's) only in a query, after "?" or
// "&" or at the start.
const BEFORE_NAME = String.raw`(?:^|[^a-z0-9_.-])`;
const PAIR_SEP = String.raw`["']?[ \t]*[=:][ \t]*["']?`;
const VALUE_CHAR = String.raw`[^ \t\n\r\f\v&"',;}\])]`;
const SECRET_PAIR = new RegExp(
  [
    `${BEFORE_NAME}(?:password|passwd|client_secret|code_verifier|sig|access_token|refresh_token|id_token|api_key)${PAIR_SEP}${VALUE_CHAR}`,
    String.raw`${BEFORE_NAME}(?:proxy-)?authorization${PAIR_SEP}basic[ \t]+${VALUE_CHAR}`,
    String.raw`${BEFORE_NAME}(?:set-)?cookie${PAIR_SEP}[^ \t\n\r\f\v&"',;}\])=]{1,${MAX_COOKIE_NAME}}=${VALUE_CHAR}`,
    `(?:^|[?&])(?:code|signature)=${VALUE_CHAR}`,
  ].join('|'),
);

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

// ASCII characters written as the escapes of scripts and pages, "\u0040",
// "&#64;" and "&#x40;", as themselves; escapes of other characters stay.
const ASCII_ESCAPE = /\\u([0-9a-fA-F]{4})|&#([0-9]{1,8});|&#[xX]([0-9a-fA-F]{1,8});/g;
function asciiUnescaped(text: string): string {
  return text.replace(ASCII_ESCAPE, (escape: string, u?: string, dec?: string, hex?: string) => {
    const code = dec !== undefined ? parseInt(dec, 10) : parseInt(u ?? hex ?? '', 16);
    return code < 0x80 ? String.fromCharCode(code) : escape;
  });
}

// How many rounds of decoding a text is read through. Nothing we write is
// encoded this deep: a text that still decodes further is redacted whole
// rather than read on, so no depth of encoding slips past and no text costs
// more than this many passes.
const MAX_DECODES = 8;

// One round of percent-decoding ("%40" → "@"), bytes joined as UTF-8.
function percentDecoded(text: string): string {
  if (!/%[0-9a-fA-F]{2}/.test(text)) return text;
  const src = utf8.encode(text);
  const out: number[] = [];
  const hex = (b: number) => (b >= 48 && b <= 57 ? b - 48 : (b | 32) >= 97 && (b | 32) <= 102 ? (b | 32) - 87 : -1);
  for (let i = 0; i < src.length; i++) {
    if (src[i] === 37 && i + 2 < src.length && hex(src[i + 1]) >= 0 && hex(src[i + 2]) >= 0) {
      out.push(hex(src[i + 1]) * 16 + hex(src[i + 2]));
      i += 2;
    } else out.push(src[i]);
  }
  return fromUtf8.decode(new Uint8Array(out));
}

function holdsSecretAsIs(text: string, prefix: string): boolean {
  const lower = asciiLower(text);
  return (
    lower.includes(prefix) ||
    lower.includes('op://tollivance') ||
    lower.includes('x-amz-signature') ||
    lower.includes('x-goog-signature') ||
    lower.includes('x-amz-security-token') ||
    EMAIL.test(text) ||
    CLIENT_SECRET.test(lower) ||
    PAYMENT_KEY.test(lower) ||
    SECRET_PAIR.test(lower) ||
    PASSWORD_IN_ADDRESS.test(lower)
  );
}

// Whether a text carries a secret: a desktop token in any form (after "Bearer"
// and any white space, or bare), a secret reference, a presigned URL's
// signature or token, an e-mail address, an address with a password in its
// user part, a payment client secret or secret key, or a secret given as a
// pair (SECRET_PAIR); as written or decoded (percent escapes, then escaped
// ASCII characters, round by round until nothing changes; a text still
// changing after MAX_DECODES rounds counts as one). The native scrubber
// (src/app/scrubbing.cpp) applies the same rules (tests/fixtures/scrub_cases.json
// holds the cases both test suites read).
export function holdsSecret(text: string, tokenPrefix: string = TOKEN_PREFIX): boolean {
  const prefix = asciiLower(tokenPrefix);
  for (let round = 0; ; round++) {
    if (holdsSecretAsIs(text, prefix)) return true;
    const next = asciiUnescaped(percentDecoded(text));
    if (next === text) return false;
    if (round === MAX_DECODES) return true;
    text = next;
  }
}

// Names whose values are secrets wherever they appear (headers, query pairs, data maps).
const SECRET_NAMES = new Set([
  'authorization',
  'proxy-authorization',
  'cookie',
  'cookies',
  'set-cookie',
  'x-api-key',
  'x-amz-signature',
  'x-goog-signature',
  'x-amz-security-token',
  'password',
  'passwd',
  'client_secret',
  'code_verifier',
  'sig',
  'access_token',
  'refresh_token',
  'id_token',
  'api_key',
]);
const isSecretName = (name: string) => SECRET_NAMES.has(asciiLower(name));
// In a query, the sign-in code and a signed URL's signature too.
const isSecretQueryName = (name: string) =>
  isSecretName(name) || asciiLower(name) === 'code' || asciiLower(name) === 'signature';

// Every string at any depth; values under secret names are redacted, and a
// key that itself holds a secret is renamed "[REDACTED]" ("[REDACTED] 2", …).
export function scrubAll(value: unknown, tokenPrefix: string, seen: WeakSet<object>): unknown {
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
    if (holdsSecret(key, tokenPrefix)) {
      let name = REDACTED;
      for (let n = 2; name in obj; n++) name = `${REDACTED} ${n}`;
      obj[name] = obj[key];
      delete obj[key];
    }
  }
  return value;
}

// A query given as an object or as [name, value] pairs: the values of secret
// names are redacted (a query given as text is scrubbed as a text).
function scrubQuery(query: unknown): void {
  if (Array.isArray(query)) {
    for (const pair of query) {
      if (Array.isArray(pair) && typeof pair[0] === 'string' && isSecretQueryName(pair[0])) pair[1] = REDACTED;
    }
  } else if (query !== null && typeof query === 'object') {
    const obj = query as Record<string, unknown>;
    for (const key of Object.keys(obj)) if (isSecretQueryName(key)) obj[key] = REDACTED;
  }
}

// Removes what identifies the user and what carries a secret, from every kind
// of event the reporter sends (errors and messages, transactions with their
// spans, breadcrumbs inside them). The event is always sent.
export function scrubEvent<E extends ReportEvent>(event: E, tokenPrefix: string = TOKEN_PREFIX): E {
  if (event.user) {
    delete event.user.email;
    delete event.user.username;
    delete (event.user as Record<string, unknown>).name;
    event.user.ip_address = null;
  }

  const request = event.request;
  if (request) {
    // Secret request headers and the cookies leave no trace, not even their names.
    const headers = request.headers;
    if (headers) {
      for (const name of Object.keys(headers)) {
        if (isSecretName(name)) delete headers[name];
      }
    }
    delete request.cookies;
    scrubQuery(request.query_string);
  }

  // Then every string of the event by the same rules: message, log entry and
  // its parameters, exceptions with their frames' variables, threads, extra,
  // tags, contexts, breadcrumbs, spans, the request's URL, query and body. The
  // client's own processing data (live scopes, never sent as they are) is left
  // alone; what of it is sent, the trace header, passes the transport's scrub.
  const seen = new WeakSet<object>();
  if (event.sdkProcessingMetadata) seen.add(event.sdkProcessingMetadata);
  scrubAll(event, tokenPrefix, seen);
  return event;
}
