// Turns the application configuration (app.config.json) and the build's
// settings into the manifest that the native build embeds: identity, window,
// content security policy, updater settings and access rules, all resolved.
// Used by the page build (vite.config.ts), by build.sh and by the tests.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const configPath = join(dirname(fileURLToPath(import.meta.url)), 'app.config.json');

export function readConfig(path = configPath) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

// Build settings that the environment of the build may replace.
const overrides = {
  serviceOrigin: 'TOLLIVANCE_FRONTEND_SERVICE_ORIGIN',
  updateOrigin: 'TOLLIVANCE_UPDATE_ORIGIN',
  updaterPubkey: 'TOLLIVANCE_UPDATER_PUBKEY',
};

function checkOrigin(name, value) {
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`${name} is not a URL: ${JSON.stringify(value)}`);
  }
  const loopback = ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname);
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && loopback)) {
    throw new Error(`${name} must be an https origin (http only on the loopback host): ${value}`);
  }
  if (url.origin !== value) {
    throw new Error(`${name} must be a bare origin without path or trailing slash: ${value}`);
  }
  return value;
}

// The origin the page's error reporter posts to, from its address
// ("https://key@host/project"); none without an address.
export function errorReportOrigin(dsn) {
  if (!dsn) return null;
  let url;
  try {
    url = new URL(dsn);
  } catch {
    throw new Error('VITE_SENTRY_DSN is not a URL');
  }
  return checkOrigin('the origin of VITE_SENTRY_DSN', url.origin);
}

// The payment provider's publishable key: a public value by design (it only
// identifies the account to the provider's script), "pk_test_" or "pk_live_"
// and a name; empty leaves the bank's confirmation step unavailable.
function checkPublishableKey(value) {
  if (value !== '' && !/^pk_(test|live)_[A-Za-z0-9]+$/.test(value)) {
    throw new Error('the payment publishable key must be pk_test_… or pk_live_… (letters and digits)');
  }
  return value;
}

// An updater public key is the base64 text of a two-line public-key file:
// an untrusted comment line and the key line. Empty means "no key": the
// updater then has nothing to verify against and must refuse every update.
function checkPubkey(value) {
  if (value === '') return value;
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(value)) throw new Error('updaterPubkey is not base64 text');
  const text = Buffer.from(value, 'base64').toString('utf8');
  const lines = text.split('\n').filter((l) => l !== '');
  if (lines.length !== 2 || !lines[0].startsWith('untrusted comment:')) {
    throw new Error('updaterPubkey must encode a two-line public-key file (comment line, key line)');
  }
  return value;
}

export function resolveSettings(config, env = process.env) {
  const s = { ...config.settings };
  for (const [key, variable] of Object.entries(overrides)) {
    const v = env[variable];
    if (v !== undefined && v !== '') s[key] = v;
  }
  checkOrigin('serviceOrigin', s.serviceOrigin);
  s.errorReportOrigin = errorReportOrigin(env.VITE_SENTRY_DSN);
  checkOrigin('updateOrigin', s.updateOrigin);
  checkPubkey(s.updaterPubkey);
  const key = env.TOLLIVANCE_PAYMENT_PUBLISHABLE_KEY;
  s.payment = { ...s.payment, publishableKey: checkPublishableKey(key !== undefined && key !== '' ? key : s.payment.publishableKey ?? '') };
  if (typeof s.desktopTokenPrefix !== 'string' || s.desktopTokenPrefix.length !== 5) {
    throw new Error('desktopTokenPrefix must be five characters');
  }
  return s;
}

// The policy's directives in their fixed order; directives joined by "; ",
// sources by single blanks. No font directive: fonts fall back to default-src.
// It is the window's own policy (src/framework/security_policy.cpp, which the
// front-end's tests compare with this one), so that the page's tests run
// under what the window enforces: no eval, no <base>, no form posts.
export function contentSecurityPolicy(s) {
  const p = s.payment;
  const directives = [
    ['default-src', ["'self'"]],
    ['script-src', ["'self'", "'unsafe-inline'", `https://${p.scriptHost}`]],
    ['frame-src', [`https://${p.scriptHost}`, `https://${p.checkoutHost}`, `https://${p.webhooksHost}`]],
    [
      'connect-src',
      [
        "'self'",
        `https://*.${p.domain}`,
        `https://${p.apiHost}`,
        s.serviceOrigin,
        ...s.loopbackHosts.flatMap((h) => [`http://${h}:*`, `https://${h}:*`]),
        // The page's invocations travel through a script message handler, so
        // the transport needs no source of its own. The error reporter posts to
        // the origin of its address, when the page is built with one.
        ...(s.errorReportOrigin ? [s.errorReportOrigin] : []),
      ],
    ],
    ['style-src', ["'self'", "'unsafe-inline'"]],
    ['img-src', ["'self'", 'data:', `https://*.${p.domain}`]],
    ['base-uri', ["'none'"]],
    ['form-action', ["'none'"]],
  ];
  return directives.map(([name, sources]) => `${name} ${sources.join(' ')}`).join('; ');
}

function fill(template, s) {
  return template.replace(/\{(\w+)\}/g, (_, k) => {
    if (!(k in s)) throw new Error(`unknown setting {${k}} in app.config.json`);
    return s[k];
  });
}

export function resolveManifest(config, env = process.env) {
  const s = resolveSettings(config, env);
  const u = config.plugins.updater;
  const rules = config.capabilities.map((c) => ({
    identifier: c.identifier,
    windows: c.windows,
    local: c.local,
    permissions: c.permissions,
    allowedCommands: Object.entries(c.allowedCommands).flatMap(([plugin, cmds]) =>
      cmds.map((cmd) => `plugin:${plugin}|${cmd}`),
    ),
    openerScope: c.openerScope,
  }));
  return {
    productName: config.productName,
    version: config.version,
    identifier: config.identifier,
    packageName: config.packageName,
    description: config.description,
    authors: config.authors,
    frontendDist: config.build.frontendDist,
    devUrl: config.build.devUrl,
    bundleIcons: config.bundle.icon,
    windowIcon: config.bundle.windowIcon,
    windows: config.app.windows,
    csp: contentSecurityPolicy(s),
    plugins: {
      updater: {
        endpoints: u.endpoints.map((e) => fill(e, s)),
        pubkey: fill(u.pubkey, s),
        windows: u.windows,
      },
    },
    accessRules: rules,
    serviceOrigin: s.serviceOrigin,
    desktopTokenPrefix: s.desktopTokenPrefix,
  };
}
