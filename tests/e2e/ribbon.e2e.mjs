// End to end: the pill in the real program's window, under the window manager
// and the compositor, with the real sound server and the local service, driven
// by the pointer as a person would. A press of the title bar's minimise button
// during a recording turns the window into the 36x76 pill at the right edge,
// traced as one entry; a click on the pill brings back the 400x440 content where
// the window was; a drag docks or floats the pill by the 24-point rule, and the
// placement is there again after a restart.
//   node ribbon.e2e.mjs <tollivance-recorder> <tollivance-dev-service> <fake-browser> <screenshot folder>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitFor } from './webdriver.mjs';
import { inSession, invoke, saveWindowPicture } from './harness.mjs';
import {
  content, drag, entryTrace as traceAt, geometry, isPill, ourWindow, pause, pillCentre, pillTestFile, pressMinimise,
  startRecording, tool, waitForPill, xdotool,
} from './pill.mjs';

const SCREEN = { width: 1440, height: 900 };
const file = pillTestFile('ribbon.e2e.mjs');
const { app, shots, appData } = file;
const entryTrace = () => traceAt(file.tracePath);

const outerPosition = async (s) => (await invoke(s, 'plugin:window|outer_position', { label: 'main' })).v;
// The pointer off the pill, so that it narrows back to its resting width.
const pointerAway = () => xdotool('mousemove', '--sync', 700, 60);

function screenshot(id, name) {
  saveWindowPicture(id, path.join(shots, `ribbon-${name}.png`));
}

test('minimise makes the pill at the right edge, a click brings the full window back where it was', async () => {
  await inSession(file.driver, app, async (s) => {
    await startRecording(s);
    const id = await ourWindow();
    assert.deepEqual(await content(s), [400, 440]);
    const before = await outerPosition(s);

    await pressMinimise(id);
    await waitForPill(id, 'the pill docked at the right edge', SCREEN.width - 36);
    assert.equal(tool('xprop', ['-id', id, 'WM_STATE']).includes('Iconic'), false, 'the window is not minimised');
    await waitFor(() => entryTrace().some((l) => l.operation === 'alpha_show' && l.phase === 'after'), 'the whole entry in the trace');
    const trace = entryTrace();
    assert.equal(new Set(trace.map((l) => l.sequence)).size, 1, JSON.stringify(trace));
    assert.deepEqual(trace[0], { sequence: trace[0].sequence, direction: 'entry', operation: 'entry', phase: 'begin' });
    for (const op of ['unminimize', 'alpha_hide', 'outer_position', 'decorations', 'decorations.style_mask', 'shadow',
      'always_on_top', 'all_workspaces', 'fullscreen_auxiliary', 'hover_tracking', 'backplate', 'frame', 'content_ready',
      'alpha_show']) {
      assert.ok(trace.some((l) => l.operation === op && l.phase === 'after'), `${op} in ${JSON.stringify(trace)}`);
    }
    await pause(300);
    screenshot(id, 'docked-right');

    const c = pillCentre(id);
    xdotool('mousemove', '--sync', Math.round(c.x), Math.round(c.y));
    xdotool('click', 1);
    await waitFor(async () => JSON.stringify(await content(s)) === '[400,440]' && !(await isPill(id)), 'the full window');
    assert.deepEqual(await outerPosition(s), before);
    assert.deepEqual(await content(s), [400, 440]);
  });
});

test('a drag docks or floats the pill by the threshold, and the placement is kept for the next start', async () => {
  await inSession(file.driver, app, async (s) => {
    await startRecording(s);
    const id = await ourWindow();
    await pressMinimise(id);
    await waitForPill(id, 'the pill at the right edge', SCREEN.width - 36);

    // Let go with the pill's centre 30 points from the screen's left edge
    // (its left edge 12 away at rest, 5 while hovered): docked left.
    await drag(id, { x: 30, y: 300 });
    pointerAway();
    await waitForPill(id, 'the pill docked at the left edge', 0);
    await pause(300);
    screenshot(id, 'docked-left');

    // Its centre let go 318 points in: floating, its left edge at 300 at rest.
    const top = geometry(id).y;
    await drag(id, { x: 300 + 18, y: top + 38 + 100 });
    pointerAway();
    await waitForPill(id, 'the pill floating where it was dropped', 300, top + 100);
  });
  const stored = JSON.parse(fs.readFileSync(path.join(appData, 'session-defaults.json'), 'utf8'));
  assert.equal(stored.ribbonMode, 'floating');

  await inSession(file.driver, app, async (s) => {
    await startRecording(s);
    const id = await ourWindow();
    await pressMinimise(id);
    pointerAway();
    await waitForPill(id, 'the pill at the stored placement after a restart', stored.ribbonX, stored.ribbonY);
  });
});
