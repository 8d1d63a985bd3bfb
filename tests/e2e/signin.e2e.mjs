// End to end: sign-in and sign-out in the real program's window, driven through
// WebKitWebDriver, against the local service with the stand-in browser.
//   node signin.e2e.mjs <tollivance-recorder> <tollivance-dev-service> <fake-browser>
//
// The program opens the browser through TOLLIVANCE_URL_OPENER. The opener used
// here is a gate in front of the stand-in browser: it records the URL and holds
// the browser back until the test has seen the window waiting for it, so the
// waiting state is observed for certain and not by luck of timing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import { click, find, inSession, removeHome, saveScreenshot, startDevService, textOf, waitForText } from './harness.mjs';

const [app, devService, fakeBrowser] = process.argv.slice(2);
for (const [what, p] of [['program', app], ['local service', devService], ['stand-in browser', fakeBrowser]]) {
  if (!p || !fs.existsSync(p)) {
    throw new Error(`usage: node signin.e2e.mjs <program> <local service> <stand-in browser>; ${what} not found: ${p}`);
  }
}
if (!process.env.DISPLAY) throw new Error('no display: run inside scripts/with-env');

const SCREENSHOT = '/tmp/tv-signin-e2e-signed-in.png';
// The user the local service answers a code exchange with.
const USER = { id: 'user-1', name: 'Test Tutor', email: 'tutor@example.test', image: null };

// Fresh private folders for this run; the program, its browser and the
// service inherit them through the driver's environment.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-signin-e2e-'));
const dirs = {
  config: path.join(home, 'config'),
  data: path.join(home, 'data'),
  state: path.join(home, 'state'),
  tmp: path.join(home, 'tmp'),
  service: path.join(home, 'service'),
};
for (const d of Object.values(dirs)) fs.mkdirSync(d, { mode: 0o700 });
Object.assign(process.env, {
  XDG_CONFIG_HOME: dirs.config,
  XDG_DATA_HOME: dirs.data,
  XDG_STATE_HOME: dirs.state,
  TMPDIR: dirs.tmp,
});
const credentialsFile = path.join(dirs.config, 'com.tollivance.recorder', 'credentials.json');
const openedUrlFile = path.join(home, 'opened-url');
const releaseFile = path.join(home, 'release-browser');

// A user who has been through the first-time setup, so that a signed-in start
// lands on the main screen with its user menu.
const appData = path.join(dirs.data, 'com.tollivance.recorder');
fs.mkdirSync(appData, { mode: 0o700 });
fs.writeFileSync(path.join(appData, 'session-defaults.json'), JSON.stringify({ permissionsPrimed: true }), { mode: 0o600 });

// The gate: records the URL, waits (at most 60 s, and only while the test's
// folder exists) for the release file, then hands the URL to the stand-in
// browser, which detaches like a desktop opener.
const opener = path.join(home, 'url-opener');
fs.writeFileSync(opener, `#!${process.execPath}
const fs = require('fs');
const { spawnSync } = require('child_process');
const url = process.argv[2];
fs.writeFileSync(${JSON.stringify(openedUrlFile)}, url);
const until = Date.now() + 60000;
(function poll() {
  if (fs.existsSync(${JSON.stringify(releaseFile)})) {
    const r = spawnSync(${JSON.stringify(fakeBrowser)}, [url], { stdio: 'inherit' });
    process.exit(r.status === null ? 1 : r.status);
  }
  // Given up, or the test is over and its folder gone.
  if (Date.now() > until || !fs.existsSync(${JSON.stringify(openedUrlFile)})) process.exit(3);
  setTimeout(poll, 50);
})();
`, { mode: 0o700 });

let service;
let driver;

let apiBase;
before(async () => {
  ({ child: service, base: apiBase } = await startDevService(devService, dirs.service));
  process.env.TOLLIVANCE_API_URL = apiBase;
  process.env.TOLLIVANCE_URL_OPENER = opener;
  driver = await Driver.start();
});
after(() => {
  driver?.stop();
  if (service && service.exitCode === null) service.kill();
  removeHome(home);
});

const withSession = (fn) => inSession(driver, app, fn, { timeouts: { implicit: 0 } });

test('sign-in through the browser shows the signed-in user and stores the credentials privately',
  { timeout: 150000 }, () => withSession(async (s) => {
    const button = await waitForText(s, 'button.sign-in-button', 'Sign in to Tollivance', 'the sign-in screen');
    assert.equal(fs.existsSync(credentialsFile), false);
    await click(s, button);

    // The browser is held back: the window waits for it.
    await waitForText(s, 'button.sign-in-button', 'Waiting for browser...');
    assert.equal(await s.cmd('GET', `/element/${(await find(s, 'button.sign-in-button'))[0]}/enabled`), false);
    await waitForText(s, 'p.hint', 'Complete the sign-in in your browser, then return here.');
    const opened = new URL(await waitFor(() => fs.existsSync(openedUrlFile) && fs.readFileSync(openedUrlFile, 'utf8'),
      'the URL given to the opener'));
    assert.equal(opened.origin + opened.pathname, `${apiBase}/auth/desktop`);
    assert.equal(fs.existsSync(credentialsFile), false);

    fs.writeFileSync(releaseFile, '');
    // The main screen with the user's initials on the user menu; its list names the user.
    await waitForText(s, 'main.content .record-label', 'Start Recording', 'the main screen');
    const [menuButton] = await find(s, 'button[aria-label="User menu"]');
    assert.ok(menuButton, 'the user menu');
    assert.equal(await textOf(s, (await find(s, '.user-menu .avatar'))[0]), 'TT');
    assert.deepEqual(await find(s, 'button.sign-in-button'), []);
    await click(s, menuButton);
    // The heading clips its own overflow, which WebKitWebDriver's visibility
    // check counts as hidden (the screenshot shows it); its rendered text is
    // read from the page instead.
    await waitFor(() => s.execute(`const h = document.querySelector('.user-menu .menu-heading');
      return h !== null && h.getClientRects().length > 0 && h.innerText === arguments[0];`, USER.name),
    'the user menu naming the user');
    await saveScreenshot(s, SCREENSHOT);

    const st = fs.statSync(credentialsFile);
    assert.equal(st.mode & 0o777, 0o600, `credentials mode ${(st.mode & 0o777).toString(8)}`);
    const stored = JSON.parse(fs.readFileSync(credentialsFile, 'utf8'));
    assert.deepEqual(stored.user, USER);
    assert.ok(typeof stored.token === 'string' && stored.token.startsWith('tvdt_'), 'a device token is stored');
  }));

test('a later start is still signed in; signing out returns to the sign-in screen and removes the credentials',
  { timeout: 150000 }, () => withSession(async (s) => {
    assert.ok(fs.existsSync(credentialsFile), 'credentials from the sign-in');
    await waitForText(s, 'main.content .record-label', 'Start Recording', 'the main screen at start');
    assert.equal(await textOf(s, (await find(s, '.user-menu .avatar'))[0]), 'TT');

    await click(s, (await find(s, 'button[aria-label="User menu"]'))[0]);
    await click(s, await waitForText(s, '.user-menu button.menu-item', 'Sign out'));
    await waitForText(s, 'button.sign-in-button', 'Sign in to Tollivance', 'the sign-in screen after signing out');
    assert.deepEqual(await find(s, '.user-menu'), []);
    assert.equal(fs.existsSync(credentialsFile), false);
  }));
