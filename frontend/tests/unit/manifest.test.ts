// @vitest-environment node
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { readConfig, resolveManifest, resolveSettings } from '../../manifest/resolve.mjs';

const config = readConfig();
const repo = join(dirname(fileURLToPath(import.meta.url)), '../../..');
const resolve = (env: Record<string, string> = {}) => resolveManifest(config, env);

describe('application manifest', () => {
  it('builds the policy in its fixed directive order and separators', () => {
    expect(resolve().csp).toBe(
      "default-src 'self'; " +
        "script-src 'self' 'unsafe-inline' https://js.stripe.com; " +
        'frame-src https://js.stripe.com https://checkout.stripe.com https://hooks.stripe.com; ' +
        "connect-src 'self' https://*.stripe.com https://api.stripe.com https://api.tollivance.com " +
        'http://127.0.0.1:* https://127.0.0.1:* http://localhost:* https://localhost:*; ' +
        "style-src 'self' 'unsafe-inline'; " +
        "img-src 'self' data: https://*.stripe.com; " +
        "base-uri 'none'; form-action 'none'",
    );
  });

  // The page's tests serve the page under this policy; the window serves its
  // own. They are one policy, for the same error-report address.
  it.each(['', 'https://k3y@reports.example.org/42'])('is the window\'s own policy (error-report address %j)', (dsn) => {
    const program = join(process.env.TV_BUILD_DIR || join(repo, 'build'), 'tests/framework/security_policy_text');
    if (!existsSync(program)) throw new Error(`${program} is missing: build the native program first (scripts/build)`);
    const native = execFileSync(program, [dsn], { encoding: 'utf8' }).trim();
    // The service host is a build setting of each side; it is taken from the window's.
    const service = /connect-src 'self' \S+ \S+ (\S+)/.exec(native)![1];
    expect(resolve({ VITE_SENTRY_DSN: dsn, TOLLIVANCE_FRONTEND_SERVICE_ORIGIN: service }).csp).toBe(native);
  });

  it('follows the build settings for the service, update and error-report hosts', () => {
    const m = resolve({
      TOLLIVANCE_FRONTEND_SERVICE_ORIGIN: 'http://127.0.0.1:8787',
      TOLLIVANCE_UPDATE_ORIGIN: 'https://updates.example.org',
      VITE_SENTRY_DSN: 'https://k3y@reports.example.org/42',
    });
    expect(m.csp).toContain("connect-src 'self' https://*.stripe.com https://api.stripe.com http://127.0.0.1:8787 ");
    expect(m.csp).toContain('https://localhost:* https://reports.example.org; style-src');
    expect(m.plugins.updater.endpoints).toEqual(['https://updates.example.org/latest.json']);
    expect(m.serviceOrigin).toBe('http://127.0.0.1:8787');
  });

  it.each([
    [{ TOLLIVANCE_FRONTEND_SERVICE_ORIGIN: 'http://evil.example' }, /https origin/],
    [{ TOLLIVANCE_FRONTEND_SERVICE_ORIGIN: 'https://x.example/path' }, /bare origin/],
    [{ TOLLIVANCE_UPDATE_ORIGIN: 'not a url' }, /not a URL/],
    [{ TOLLIVANCE_UPDATER_PUBKEY: 'not base64!' }, /base64/],
    [{ VITE_SENTRY_DSN: 'http://k@reports.example.org/1' }, /https origin/],
    [{ TOLLIVANCE_UPDATER_PUBKEY: Buffer.from('one line').toString('base64') }, /two-line/],
    // A secret key must never reach the page.
    [{ TOLLIVANCE_PAYMENT_PUBLISHABLE_KEY: 'sk_live_abc123' }, /publishable key/],
    [{ TOLLIVANCE_PAYMENT_PUBLISHABLE_KEY: 'pk_live_"+alert(1)+"' }, /publishable key/],
  ])('refuses bad build settings %j', (env, message) => {
    expect(() => resolve(env)).toThrow(message);
  });

  it('takes the payment publishable key from the build settings', () => {
    expect(resolveSettings(config, {}).payment.publishableKey).toBe(config.settings.payment.publishableKey);
    expect(resolveSettings(config, { TOLLIVANCE_PAYMENT_PUBLISHABLE_KEY: 'pk_live_51Xyz' }).payment.publishableKey).toBe(
      'pk_live_51Xyz',
    );
  });

  it('takes an updater key file given as base64', () => {
    const key = Buffer.from('untrusted comment: minisign public key 1\nRWQxyz\n').toString('base64');
    expect(resolve({ TOLLIVANCE_UPDATER_PUBKEY: key }).plugins.updater.pubkey).toBe(key);
  });

  it('allows exactly the listed framework commands to the window "main"', () => {
    const [rules] = resolve().accessRules;
    expect(rules.windows).toEqual(['main']);
    expect(rules.allowedCommands).toHaveLength(132);
    expect(new Set(rules.allowedCommands).size).toBe(132);
    expect(rules.allowedCommands).toEqual(expect.arrayContaining(['plugin:window|set_size', 'plugin:store|get']));
    for (const refused of ['plugin:window|close', 'plugin:window|set_resizable', 'plugin:window|hide', 'plugin:opener|open_path']) {
      expect(rules.allowedCommands).not.toContain(refused);
    }
    expect(rules.openerScope).toEqual(['mailto:*', 'tel:*', 'http://*', 'https://*']);
  });

  it('carries one version for the page, the package and the native build', () => {
    const pkg = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8'));
    expect(resolve().version).toBe('2.4.10');
    expect(pkg.version).toBe(config.version);
  });
});
