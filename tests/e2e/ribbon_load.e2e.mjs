// End to end on a busy machine: during a recording, 50 times in a row, the
// title bar's minimise button turns the real window into the pill and a click
// on the pill brings it back, while every core runs a busy loop that this test
// starts and always stops. Every round has to end in the full window with its
// 400x440 content showing the recording screen, where the window was. Each
// screen reached is saved as a picture.
//   node ribbon_load.e2e.mjs <tollivance-recorder> <tollivance-dev-service> <fake-browser> <screenshot folder>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from './webdriver.mjs';
import { find, inSession, invoke, saveWindowPicture, textOf } from './harness.mjs';
import {
  content, geometry, isPill, ourWindow, pause, pillCentre, pillTestFile, pressMinimise, startRecording,
  waitForPill, xdotool,
} from './pill.mjs';

const ROUNDS = 50;
const SCREEN = { width: 1440, height: 900 };

// One busy loop per core, stopped when the test ends however it ends.
const load = [];
const stopLoad = () => {
  for (const p of load.splice(0)) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
};
process.on('exit', stopLoad);
const file = pillTestFile('ribbon_load.e2e.mjs', { tearDown: stopLoad });
const { app, shots, tracePath } = file;

const outerPosition = async (s) => (await invoke(s, 'plugin:window|outer_position', { label: 'main' })).v;
const recordingShown = async (s) => {
  for (const id of await find(s, '.recording-badge')) if ((await textOf(s, id).catch(() => null)) === 'RECORDING') return true;
  return false;
};
const screenshot = (id, name) => saveWindowPicture(id, path.join(shots, `ribbon-load-${name}.png`));

test(`${ROUNDS} minimise and click-back round trips during a recording on a busy machine`, async () => {
  await inSession(file.driver, app, async (s) => {
    await startRecording(s);
    const id = await ourWindow();
    assert.deepEqual(await content(s), [400, 440]);
    const before = await outerPosition(s);
    for (let i = 0; i < os.availableParallelism(); i++) {
      load.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
    }

    for (let round = 1; round <= ROUNDS; round++) {
      const name = String(round).padStart(2, '0');
      const state = async () =>
        `round ${round}: the window is at ${JSON.stringify(geometry(id))}, the page is ${JSON.stringify(await content(s))}; ` +
        `the trace ends ${JSON.stringify(fs.readFileSync(tracePath, 'utf8').trim().split('\n').slice(-3))}`;
      await pressMinimise(id);
      await waitForPill(id, `round ${round}: the pill at the right edge`, SCREEN.width - 36, undefined, 1, 30000);
      await pause(300);
      screenshot(id, `${name}-pill`);

      const c = pillCentre(id);
      xdotool('mousemove', '--sync', Math.round(c.x), Math.round(c.y));
      xdotool('click', 1);
      await waitFor(async () => JSON.stringify(await content(s)) === '[400,440]' && !isPill(id) &&
        (await recordingShown(s)), `round ${round}: the full window`, 30000)
        .catch(async (e) => {
          screenshot(id, `${name}-stuck`);
          throw new Error(`${e.message}; ${await state()}`);
        });
      assert.deepEqual(await outerPosition(s), before, await state());
      await pause(300);
      screenshot(id, `${name}-full`);
      // The pointer rests off the window before the next round, as a hand would.
      xdotool('mousemove', '--sync', 700, 860);
    }
  }, { timeouts: { script: 60000 } });
});
