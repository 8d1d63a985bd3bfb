// Renders the brand SVGs in public/brand to their @2x and @3x PNGs.
// Run by hand after changing the artwork: node tools/render-brand.mjs
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium } from '../tests/browser/chromium.mjs';

const dir = new URL('../public/brand/', import.meta.url).pathname;
const browser = await launchChromium();
try {
  for (const name of readdirSync(dir).filter((n) => n.endsWith('.svg'))) {
    const svg = readFileSync(join(dir, name), 'utf8');
    const [, w, h] = svg.match(/width="(\d+)" height="(\d+)"/).map(Number);
    for (const scale of [2, 3]) {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: w * scale, height: h * scale });
      const scaled = svg.replace(`width="${w}" height="${h}"`, `width="${w * scale}" height="${h * scale}"`);
      await page.setContent(`<style>html,body{margin:0;background:transparent}svg{display:block}</style>${scaled}`);
      await page.locator('svg').screenshot({ path: join(dir, name.replace('.svg', `@${scale}x.png`)), omitBackground: true });
      await page.close();
    }
  }
} finally {
  await browser.close();
}

// The application's bundle icons beside the configuration, from the light icon.
const icons = new URL('../manifest/icons/', import.meta.url).pathname;
mkdirSync(icons, { recursive: true });
const iconSvg = readFileSync(join(dir, 'icon-light.svg'), 'utf8');
const png = {};
const browser2 = await launchChromium();
try {
  for (const px of [16, 32, 128, 256, 512]) {
    const page = await browser2.context.newPage();
    await page.setViewportSize({ width: px, height: px });
    const scaled = iconSvg.replace('width="256" height="256"', `width="${px}" height="${px}"`);
    await page.setContent(`<style>html,body{margin:0;background:transparent}svg{display:block}</style>${scaled}`);
    png[px] = await page.locator('svg').screenshot({ omitBackground: true });
    await page.close();
  }
} finally {
  await browser2.close();
}
writeFileSync(join(icons, '32x32.png'), png[32]);
writeFileSync(join(icons, '128x128.png'), png[128]);
writeFileSync(join(icons, '128x128@2x.png'), png[256]);
// Apple icon container: "icns", total length, then (type, length, PNG) entries.
const entries = [['icp4', png[16]], ['icp5', png[32]], ['ic07', png[128]], ['ic08', png[256]], ['ic09', png[512]]];
const parts = entries.map(([type, data]) => {
  const head = Buffer.alloc(8);
  head.write(type, 0, 'ascii');
  head.writeUInt32BE(data.length + 8, 4);
  return Buffer.concat([head, data]);
});
const body = Buffer.concat(parts);
const head = Buffer.alloc(8);
head.write('icns', 0, 'ascii');
head.writeUInt32BE(body.length + 8, 4);
writeFileSync(join(icons, 'icon.icns'), Buffer.concat([head, body]));
// Windows icon: a directory of PNG images.
const ico = [16, 32, 256];
const dirHead = Buffer.alloc(6 + 16 * ico.length);
dirHead.writeUInt16LE(0, 0);
dirHead.writeUInt16LE(1, 2);
dirHead.writeUInt16LE(ico.length, 4);
let offset = dirHead.length;
ico.forEach((px, i) => {
  const e = 6 + 16 * i;
  dirHead.writeUInt8(px >= 256 ? 0 : px, e);
  dirHead.writeUInt8(px >= 256 ? 0 : px, e + 1);
  dirHead.writeUInt16LE(1, e + 4);
  dirHead.writeUInt16LE(32, e + 6);
  dirHead.writeUInt32LE(png[px].length, e + 8);
  dirHead.writeUInt32LE(offset, e + 12);
  offset += png[px].length;
});
writeFileSync(join(icons, 'icon.ico'), Buffer.concat([dirHead, ...ico.map((px) => png[px])]));
