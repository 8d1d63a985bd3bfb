// The Linux package: cpack makes the .deb from the built tree; unpacked into an
// empty folder (dpkg -x, no installation on this machine) it holds the program,
// a desktop entry and an AppStream metainfo file that the desktop's validators
// accept, and the icons in the sizes the application manifest lists; and the
// unpacked program starts and shows its page.
//   node package.e2e.mjs <cpack> <CPackConfig.cmake> <app.config.json>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import { inSession, privateHome, removeHome } from './harness.mjs';

const [cpack, cpackConfig, appConfig] = process.argv.slice(2);
if (!cpack || !fs.existsSync(cpackConfig) || !fs.existsSync(appConfig)) {
  throw new Error('usage: node package.e2e.mjs <cpack> <CPackConfig.cmake> <app.config.json>');
}
const manifest = JSON.parse(fs.readFileSync(appConfig, 'utf8'));
const id = manifest.identifier;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-package-'));
const root = path.join(work, 'root');
let deb;
let driver;
const home = privateHome('tv-package-e2e-');
// Nothing the unpacked program does may reach the real service.
process.env.XDG_CONFIG_HOME = path.join(home, 'config');
process.env.TOLLIVANCE_API_URL = 'http://127.0.0.1:9';

before(async () => {
  execFileSync(cpack, ['-G', 'DEB', '--config', cpackConfig, '-B', path.join(work, 'out')], { stdio: 'inherit' });
  deb = fs.readdirSync(path.join(work, 'out')).filter((f) => f.endsWith('.deb')).map((f) => path.join(work, 'out', f))[0];
  assert.ok(deb, 'cpack made no .deb');
  fs.mkdirSync(root);
  execFileSync('dpkg', ['-x', deb, root]);
  driver = await Driver.start();
});
after(() => {
  driver?.stop();
  removeHome(home);
  fs.rmSync(work, { recursive: true, force: true });
});

const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();

// Width and height from a PNG's header.
function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 1, 4), 'PNG', file);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

test('the package names the product and the libraries it needs', () => {
  assert.equal(field('Package'), manifest.packageName);
  assert.equal(field('Version'), manifest.version);
  const depends = field('Depends');
  for (const lib of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libpulse0', 'libsodium23', 'libopus0']) {
    assert.match(depends, new RegExp(`(^|, )${lib}( |,|$)`), `${lib} in ${depends}`);
  }
});

test('it unpacks the program, its page transport module, desktop entry, icons and metainfo under /usr', () => {
  const files = execFileSync('find', [root, '-type', 'f'], { encoding: 'utf8' })
    .trim().split('\n').map((f) => path.relative(root, f)).sort();
  assert.deepEqual(files, [
    `usr/bin/${manifest.packageName}`,
    `usr/lib/${manifest.packageName}/web-extensions/libtv-page-transport.so`,
    `usr/share/applications/${id}.desktop`,
    `usr/share/icons/hicolor/128x128/apps/${id}.png`,
    `usr/share/icons/hicolor/128x128@2/apps/${id}.png`,
    `usr/share/icons/hicolor/32x32/apps/${id}.png`,
    `usr/share/metainfo/${id}.metainfo.xml`,
  ]);
  const icons = path.join(root, 'usr/share/icons/hicolor');
  assert.deepEqual(pngSize(path.join(icons, `32x32/apps/${id}.png`)), [32, 32]);
  assert.deepEqual(pngSize(path.join(icons, `128x128/apps/${id}.png`)), [128, 128]);
  assert.deepEqual(pngSize(path.join(icons, `128x128@2/apps/${id}.png`)), [256, 256]);
  assert.equal(fs.statSync(path.join(root, `usr/bin/${manifest.packageName}`)).mode & 0o777, 0o755);
});

test('the desktop entry and the metainfo pass the validators and agree with the package', () => {
  const desktop = path.join(root, `usr/share/applications/${id}.desktop`);
  const metainfo = path.join(root, `usr/share/metainfo/${id}.metainfo.xml`);
  execFileSync('desktop-file-validate', [desktop], { stdio: 'inherit' });
  execFileSync('appstreamcli', ['validate', '--no-net', '--pedantic', metainfo], { stdio: 'inherit' });
  const entry = fs.readFileSync(desktop, 'utf8');
  assert.match(entry, new RegExp(`^Exec=${manifest.packageName}$`, 'm'));
  assert.match(entry, new RegExp(`^Icon=${id}$`, 'm'));
  const info = fs.readFileSync(metainfo, 'utf8');
  assert.match(info, new RegExp(`<launchable type="desktop-id">${id}\\.desktop</launchable>`));
  assert.match(info, new RegExp(`<release version="${manifest.version.replace(/\./g, '\\.')}" date="\\d{4}-\\d{2}-\\d{2}"`));
});

test('the unpacked program starts and shows its page', () =>
  inSession(driver, path.join(root, `usr/bin/${manifest.packageName}`), async (s) => {
    const title = await waitFor(
      () => s.execute(`const b = document.querySelector('button.sign-in-button'); return b && b.textContent;`),
      'the sign-in screen',
    );
    assert.equal(title, 'Sign in to Tollivance');
    assert.equal(await s.execute('return document.title'), manifest.productName);
  }));
