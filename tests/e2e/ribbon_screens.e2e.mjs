// End to end on two screens side by side whose primary one is the right one, so
// that the primary screen's top-left is not the root window's: the program's
// pill is dragged with the pointer from the right edge to the left edge of the
// primary screen, where it docks, and then into the middle, where it floats,
// at scale 1 and at scale 2. The pill has to stay under the pointer all the way
// and land where it was dropped.
//
// The screens are RandR monitors on a private virtual display of this test
// (the shared one keeps its single screen): the right one holds the display's
// one output and is the primary, the left one has none. GTK names a monitor
// after its output, so the window layer lists the primary screen alone; it is
// the one whose top-left does not sit at the root origin.
//   node ribbon_screens.e2e.mjs <tollivance-recorder> <tollivance-dev-service> <fake-browser> <screenshot folder>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import { inSession, invoke, saveWindowPicture } from './harness.mjs';
import {
  content, drag, geometry, isPill, ourWindow, pause, pillCentre, pillTestFile, pressMinimise, startRecording, tool,
  waitForPill, xdotool,
} from './pill.mjs';

// Physical pixels of the display: the left screen, then the primary one.
const LEFT = { x: 0, y: 0, width: 1440, height: 900 };
const PRIMARY = { x: 1440, y: 0, width: 1440, height: 900 };

// The private display with its window manager and compositor, stopped by
// process id when the test ends.
const display = [];
const stopDisplay = () => {
  for (const p of display.splice(0).reverse()) if (p.exitCode === null && p.signalCode === null) p.kill();
};
process.on('exit', stopDisplay);

async function startDisplay() {
  let n = 150;
  while (n < 200 && (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`))) n++;
  const width = LEFT.width + PRIMARY.width;
  // -noreset: the monitors set below outlive the client that sets them.
  display.push(spawn('Xvfb', [`:${n}`, '-screen', '0', `${width}x${PRIMARY.height}x24`, '-nolisten', 'tcp', '-ac', '-noreset'],
    { stdio: 'ignore' }));
  await waitFor(() => fs.existsSync(`/tmp/.X11-unix/X${n}`), 'the private display');
  process.env.DISPLAY = `:${n}`;
  const mm = (px) => Math.round(px * 0.2646);
  const monitor = (r) => `${r.width}/${mm(r.width)}x${r.height}/${mm(r.height)}+${r.x}+${r.y}`;
  tool('xrandr', ['--setmonitor', 'LEFT', monitor(LEFT), 'none']);
  tool('xrandr', ['--setmonitor', '*PRIMARY', monitor(PRIMARY), 'screen']);
  display.push(spawn('openbox', [], { stdio: 'ignore' }));
  display.push(spawn('xcompmgr', ['-n'], { stdio: 'ignore' }));
  await waitFor(() => {
    try {
      return tool('xwininfo', ['-root', '-tree']).includes('"xcompmgr"');
    } catch {
      return false;
    }
  }, 'the compositor');
}

const { app, shots, appData } = pillTestFile('ribbon_screens.e2e.mjs', {
  driver: false,
  setUp: startDisplay,
  tearDown: stopDisplay,
});

const screenshot = (id, name) => saveWindowPicture(id, path.join(shots, `ribbon-screens-${name}.png`));
// The pointer off the pill, on the primary screen.
const pointerAway = () => xdotool('mousemove', '--sync', PRIMARY.x + PRIMARY.width - 200, PRIMARY.y + 20);

for (const scale of [1, 2]) {
  test(`at scale ${scale}, a drag docks and floats the pill on a primary screen right of another`, async () => {
    process.env.GDK_SCALE = String(scale);
    // Each scale starts from the default placement, docked right.
    fs.writeFileSync(path.join(appData, 'session-defaults.json'), JSON.stringify({ permissionsPrimed: true }));
    const driver = await Driver.start();
    try {
      await inSession(driver, app, async (s) => {
        // What the window layer reads: the primary screen, right of the root origin.
        const primary = (await invoke(s, 'plugin:window|primary_monitor')).v;
        assert.deepEqual(primary.position, { x: PRIMARY.x, y: PRIMARY.y }, JSON.stringify(primary));
        assert.equal(primary.scaleFactor, scale);
        await startRecording(s);
        const id = await ourWindow();
        assert.deepEqual(await content(s), [400, 440]);

        await pressMinimise(id, scale);
        const right = PRIMARY.x + PRIMARY.width - 36 * scale;
        await waitForPill(id, 'the pill docked at the primary screen\'s right edge', right, undefined, scale);
        await pause(300);
        screenshot(id, `scale${scale}-docked-right`);

        // Its centre let go 30 points from the primary screen's left edge: docked left.
        const top = geometry(id).y;
        await drag(id, { x: PRIMARY.x + 30 * scale, y: top + 38 * scale - 40 * scale }, scale);
        pointerAway();
        await waitForPill(id, 'the pill docked at the primary screen\'s left edge', PRIMARY.x, top - 40 * scale, scale);
        await pause(300);
        screenshot(id, `scale${scale}-docked-left`);

        // Its centre let go 318 points in: floating with its left edge 300 points in.
        await drag(id, { x: PRIMARY.x + 318 * scale, y: top + 38 * scale - 80 * scale }, scale);
        pointerAway();
        await waitForPill(id, 'the pill floating where it was dropped', PRIMARY.x + 300 * scale, top - 80 * scale, scale);
        await pause(300);
        screenshot(id, `scale${scale}-floating`);

        const c = pillCentre(id);
        xdotool('mousemove', '--sync', Math.round(c.x), Math.round(c.y));
        xdotool('click', 1);
        await waitFor(async () => JSON.stringify(await content(s)) === '[400,440]' && !isPill(id, undefined, undefined, scale),
          'the full window');
        await pause(300);
        screenshot(id, `scale${scale}-full`);
      });
    } finally {
      driver.stop();
    }
  });
}
