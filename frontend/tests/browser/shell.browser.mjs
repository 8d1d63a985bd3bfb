// The built page in Chromium, with the fake native side.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';

const ada = { id: 'u1', name: 'Ada Lovelace', email: 'ada@example.com', image: null };
let app;

before(async () => {
  app = await openApp();
});
after(async () => {
  await app?.close();
});

const signInButton = () => app.page.getByRole('button', { name: 'Sign in to Tollivance' });

test('shows "Loading..." until the status answers, then the sign-in screen', async () => {
  app.native.hold('check_auth_status');
  await app.page.goto(app.url);
  await app.page.getByText('Loading...', { exact: true }).waitFor();
  await app.shot('loading');
  app.native.release('check_auth_status', { authenticated: false, user: null });
  await signInButton().waitFor();
  assert.equal(await signInButton().isEnabled(), true);
  await app.page.getByText('Let your sessions speak for themselves').waitFor();
  await app.shot('sign-in');
});

test('waits for the browser after the press, and is usable again after auth-error', async () => {
  app.native.answer('start_auth', () => null);
  await signInButton().click();
  const waiting = app.page.getByRole('button', { name: 'Waiting for browser...' });
  await waiting.waitFor();
  assert.equal(await waiting.isDisabled(), true);
  await app.page.getByText('Complete the sign-in in your browser, then return here.').waitFor();
  await app.shot('sign-in-waiting');
  await app.emit('auth-error', 'access_denied');
  await signInButton().waitFor();
  await signInButton().click();
  await waiting.waitFor();
  assert.equal(app.native.callsOf('start_auth').length, 2);
  await app.emit('auth-error', 'access_denied');
  await signInButton().waitFor();
});

test('signs in to the first-time setup, or to the main screen once primed', async () => {
  await app.emit('auth-success', ada);
  await app.page.getByText('First-time setup').waitFor();
  await app.shot('priming');
  app.native.store.set('permissionsPrimed', true);
  app.native.answer('check_auth_status', () => ({ authenticated: true, user: ada }));
  await app.page.reload();
  await app.page.getByRole('button', { name: 'User menu' }).waitFor();
  await app.shot('main-setup');
  await app.page.getByRole('button', { name: 'User menu' }).click();
  await app.page.getByRole('menu').getByText('Ada Lovelace').waitFor();
  await app.shot('user-menu');
  await app.page.keyboard.press('Escape');
});

test('keeps the chosen theme across a reload', async () => {
  await app.page.getByRole('button', { name: 'Theme settings' }).click();
  await app.shot('theme-menu');
  await app.page.getByRole('menuitemradio', { name: 'Dark' }).click();
  assert.equal(await app.page.evaluate(() => document.documentElement.className), 'dark');
  assert.equal(app.native.store.get('themeMode'), 'dark');
  await app.page.reload();
  await app.page.getByRole('button', { name: 'User menu' }).waitFor();
  assert.equal(await app.page.evaluate(() => document.documentElement.className), 'dark');
  // The colour glide is instant with reduced motion, so the picture shows the end.
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  await app.shot('main-dark');
  await app.page.emulateMedia({ reducedMotion: null });
  app.native.store.set('themeMode', 'system');
  app.native.answer('check_auth_status', () => ({ authenticated: false, user: null }));
  await app.page.reload();
  await signInButton().waitFor();
  assert.equal(await app.page.evaluate(() => document.documentElement.className), '');
});

test('runs under its security policy with its fonts served from its own origin', async () => {
  const fonts = await app.page.evaluate(async () => {
    await document.fonts.ready;
    const families = ['14px "DM Sans"', '500 14px "DM Mono"', '34px "Hedvig Letters Serif"'];
    await Promise.all(families.map((f) => document.fonts.load(f, 'Tollivance')));
    return families.map((f) => document.fonts.check(f, 'Tollivance'));
  });
  assert.deepEqual(fonts, [true, true, true]);
  assert.deepEqual(await app.page.evaluate(() => window.__tvViolations), []);
  assert.deepEqual(app.errors, []);
});

test('offers a downloaded update in the pill at the bottom, and installs it on "Restart now"', async () => {
  app.native.answer('check_auth_status', () => ({ authenticated: false, user: null }));
  app.native.answer('get_api_base', () => app.url.replace(/\/$/, ''));
  app.native.answer('get_device_token', () => 'tvdt_browser');
  app.native.answer('plugin:updater|check', () => ({ rid: 1, currentVersion: '2.4.10', version: '2.4.11' }));
  app.native.answer('plugin:updater|download', () => 2);
  app.native.answer('plugin:updater|install', () => null);
  app.native.hold('plugin:process|restart');
  await app.page.goto(app.url);
  const pill = app.page.locator('.update-pill');
  await pill.getByText('Update downloaded. Restart to apply.').waitFor();
  const box = await pill.boundingBox();
  const viewport = app.page.viewportSize();
  assert.equal(Math.round(box.y + box.height), viewport.height);
  assert.equal(Math.round(box.width), viewport.width);
  await app.shot('update-pill');
  await pill.getByRole('button', { name: 'Restart now' }).click();
  await app.page.waitForFunction(() => !document.querySelector('.update-pill'));
  assert.deepEqual(app.native.callsOf('plugin:updater|install').map((c) => c.args), [{ updateRid: 1, bytesRid: 2 }]);
  assert.equal(app.native.callsOf('plugin:process|restart').length, 1);
  assert.equal(app.native.callsOf('plugin:updater|download_and_install').length, 0);
  assert.deepEqual(await app.page.evaluate(() => window.__tvViolations), []);
});
