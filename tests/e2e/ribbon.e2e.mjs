// End to end: the pill in the real program's window, under the window manager
// and the compositor, with the real sound server and the local service, driven
// by the pointer as a person would. A press of the title bar's minimise button
// during a recording turns the window into the 36x76 pill at the right edge,
// traced as one entry; a click on the pill brings back the 400x440 content where
// the window was; a drag docks or floats the pill by the 24-point rule, and the
// placement is there again after a restart.
//   node ribbon.e2e.mjs <tollivance-recorder> <tollivance-dev-service> <fake-browser> <screenshot folder>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import {
  click, find, inSession, invoke, playTone, privateHome, removeHome, requireProgram, saveWindowPicture, startDevService,
  waitForText,
} from './harness.mjs';

const [app, devService, fakeBrowser, shots] = process.argv.slice(2);
const usage = 'node ribbon.e2e.mjs <program> <local service> <stand-in browser> <screenshot folder>';
for (const p of [devService, fakeBrowser]) requireProgram(p, usage);
requireProgram(app, usage);
if (!shots) throw new Error(`usage: ${usage}`);

const TITLE = 'Tollivance Recorder';
const SCREEN = { width: 1440, height: 900 };
const home = privateHome('tv-ribbon-e2e-', { tmp: true });
process.env.XDG_CONFIG_HOME = path.join(home, 'config');
process.env.XDG_STATE_HOME = path.join(home, 'state');
const appData = path.join(process.env.XDG_DATA_HOME, 'com.tollivance.recorder');
fs.mkdirSync(appData, { recursive: true, mode: 0o700 });
fs.writeFileSync(path.join(appData, 'session-defaults.json'), JSON.stringify({ permissionsPrimed: true }), { mode: 0o600 });
const tracePath = path.join(process.env.XDG_STATE_HOME, 'com.tollivance.recorder', 'ribbon-restore-trace.log');

let service;
let driver;
const tones = [];
before(async () => {
  let base;
  ({ child: service, base } = await startDevService(devService, path.join(home, 'service')));
  process.env.TOLLIVANCE_API_URL = base;
  process.env.TOLLIVANCE_URL_OPENER = fakeBrowser;
  tones.push(playTone('tv_out', 1000), playTone('tv_micfeed', 440));
  fs.mkdirSync(shots, { recursive: true });
  driver = await Driver.start();
});
after(() => {
  driver?.stop();
  for (const t of tones) t.kill();
  if (service && service.exitCode === null) service.kill();
  removeHome(home);
});

const tool = (name, args) => execFileSync(name, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
const xdotool = (...args) => tool('xdotool', args.map(String));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The window's frame on the screen as the X server has it.
function geometry(id) {
  const out = tool('xwininfo', ['-id', id]);
  const n = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(out)[1]);
  return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') };
}

// Our window, found as the active one by its id (a search by name reads every
// window of the display and fails when a helper window goes away meanwhile).
const ourWindow = () => waitFor(() => {
  try {
    const id = xdotool('getactivewindow').trim();
    return xdotool('getwindowname', id).trim() === TITLE && id;
  } catch {
    return false;
  }
}, 'our window to have the focus');

const content = (s) => s.run('return [window.innerWidth, window.innerHeight];');
const outerPosition = async (s) => (await invoke(s, 'plugin:window|outer_position', { label: 'main' })).v;
// Waits for the pill at rest (36x76) at x, y where given; a failure says where the window is.
const waitForPill = (id, what, x, y) => waitFor(() => isPill(id, x, y), what).catch((e) => {
  throw new Error(`${e.message}: the window is at ${JSON.stringify(geometry(id))}`);
});
const isPill = async (id, x, y) => {
  const g = geometry(id);
  return g.width === 36 && g.height === 76 && (x === undefined || g.x === x) && (y === undefined || g.y === y) && g;
};
// The pointer off the pill, so that it narrows back to its resting width.
const pointerAway = () => xdotool('mousemove', '--sync', 700, 60);
const pillCentre = (id) => {
  const g = geometry(id);
  return { x: g.x + g.width / 2, y: g.y + g.height / 2 };
};

// The pointer comes over the pill (which widens under it), presses at its
// centre, moves in small steps as a hand would, and lets go.
async function drag(id, to) {
  const over = pillCentre(id);
  xdotool('mousemove', '--sync', Math.round(over.x), Math.round(over.y));
  await waitFor(() => geometry(id).width === 50, 'the pill to widen under the pointer');
  await pause(300);
  const from = pillCentre(id);
  xdotool('mousemove', '--sync', Math.round(from.x), Math.round(from.y));
  xdotool('mousedown', 1);
  for (let i = 1; i <= 12; i++) {
    const x = from.x + ((to.x - from.x) * i) / 12;
    const y = from.y + ((to.y - from.y) * i) / 12;
    xdotool('mousemove', Math.round(x), Math.round(y));
    await pause(20);
  }
  // As a hand does, the button stays down until the pill has come along (a
  // busy machine can start the drag after the pointer has arrived); the pointer
  // twitches meanwhile and rests exactly on the target when it lets go.
  const target = { x: Math.round(to.x), y: Math.round(to.y) };
  await waitFor(async () => {
    xdotool('mousemove', target.x + 1, target.y);
    await pause(20);
    xdotool('mousemove', '--sync', target.x, target.y);
    await pause(50);
    const c = pillCentre(id);
    return Math.abs(c.x - target.x) <= 40 && Math.abs(c.y - target.y) <= 60;
  }, 'the pill to follow the pointer');
  xdotool('mouseup', 1);
}

function screenshot(id, name) {
  saveWindowPicture(id, path.join(shots, `ribbon-${name}.png`));
}

// The trace lines of the last entry: "sequence=S direction=entry operation=O phase=F".
function entryTrace() {
  return fs.readFileSync(tracePath, 'utf8').split('\n').filter(Boolean).map((line) => ({
    sequence: /sequence=(\d+)/.exec(line)?.[1],
    direction: /direction=(\w+)/.exec(line)?.[1],
    operation: /operation=(\S+)/.exec(line)?.[1],
    phase: /phase=(\S+)/.exec(line)?.[1],
  })).filter((l) => l.direction === 'entry');
}

const button = (s, css, what) => waitFor(async () => (await find(s, css))[0] ?? null, what);

// Signed in through the sign-in button when needed, then recording.
async function startRecording(s) {
  await waitFor(async () => (await find(s, 'button[aria-label="Start recording"], button.sign-in-button')).length > 0,
    'the sign-in or the setup screen', 30000);
  const signIn = await find(s, 'button.sign-in-button');
  if (signIn.length) await click(s, signIn[0]);
  await click(s, await button(s, 'button[aria-label="Start recording"]', 'the record button'));
  await waitForText(s, '.recording-badge', 'RECORDING', 'the recording screen');
}

// Where the title bar's minimise button is on the screen, found in the window's
// picture: the bar is what sits above the 440-point content, and its buttons are
// the dark marks from its right end inwards, the close button's first and the
// minimise button's next.
function minimiseButtonAt(id) {
  const g = geometry(id);
  const bar = g.height - 440;
  assert.ok(bar > 0, `the window has a title bar: ${JSON.stringify(g)}`);
  const picture = path.join(home, 'title-bar.png');
  tool('import', ['-window', id, picture]);
  const rows = Math.max(1, bar - 4);
  const grey = execFileSync('convert', [picture, '-crop', `${g.width}x${rows}+0+2`, '+repage', '-colorspace', 'gray',
    '-depth', '8', 'gray:-']);
  const darkest = Array.from({ length: g.width }, (_, x) => {
    let m = 255;
    for (let y = 0; y < rows; y++) m = Math.min(m, grey[y * g.width + x]);
    return m;
  });
  const background = [...darkest].sort((a, b) => a - b)[Math.floor(g.width / 2)];
  const marks = [];
  let mark = null;
  for (let x = g.width - 1; x >= 0 && marks.length < 2; x--) {
    const dark = darkest[x] < background - 60;
    if (dark && !mark) mark = { from: x, to: x };
    else if (dark) mark.from = x;
    else if (mark) {
      marks.push(mark);
      mark = null;
    }
  }
  assert.equal(marks.length, 2, `two buttons at the title bar's right end: ${JSON.stringify(darkest)}`);
  return { x: g.x + Math.round((marks[1].from + marks[1].to) / 2), y: g.y + Math.round(bar / 2) };
}

// The title bar's minimise button, pressed with the pointer.
async function pressMinimise(id) {
  const at = minimiseButtonAt(id);
  xdotool('mousemove', '--sync', at.x, at.y);
  xdotool('click', 1);
}

test('minimise makes the pill at the right edge, a click brings the full window back where it was', async () => {
  await inSession(driver, app, async (s) => {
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
  await inSession(driver, app, async (s) => {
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

  await inSession(driver, app, async (s) => {
    await startRecording(s);
    const id = await ourWindow();
    await pressMinimise(id);
    pointerAway();
    await waitForPill(id, 'the pill at the stored placement after a restart', stored.ribbonX, stored.ribbonY);
  });
});
