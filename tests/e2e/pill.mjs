// What the end-to-end tests of the pill share: the window as the X server has
// it, the pointer as a person moves it (xdotool), the title bar's minimise
// button found in the window's picture, the entry trace and a recording
// started from the setup screen. Sizes on the screen are physical pixels: the
// pill's 36x76 points times the program's scale.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import {
  click, find, playTone, privateHome, removeHome, requireProgram, startDevService, waitForText,
} from './harness.mjs';

export const TITLE = 'Tollivance Recorder';
export const PILL = { width: 36, hovered: 50, height: 76 };

// What a pill test file starts from: its command line (`file` names it in the
// usage text); a private home with a user past the priming and the state
// folder where the ribbon trace goes; before its tests the local service, the
// stand-in browser for the sign-in, a tone into each sink, the screenshot
// folder, `setUp` and (with `driver`) WebKitWebDriver; after them `tearDown`
// and all of that stopped or removed. Answers the command line's values, the
// folders and `session.driver`.
export function pillTestFile(file, { driver = true, setUp, tearDown } = {}) {
  const [app, devService, fakeBrowser, shots] = process.argv.slice(2);
  const usage = `node ${file} <program> <local service> <stand-in browser> <screenshot folder>`;
  for (const p of [devService, fakeBrowser]) requireProgram(p, usage);
  requireProgram(app, usage);
  if (!shots) throw new Error(`usage: ${usage}`);

  const home = privateHome(`tv-${file.replace(/\W+/g, '-')}-`, { tmp: true });
  process.env.XDG_CONFIG_HOME = path.join(home, 'config');
  process.env.XDG_STATE_HOME = path.join(home, 'state');
  const appData = path.join(process.env.XDG_DATA_HOME, 'com.tollivance.recorder');
  fs.mkdirSync(appData, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(appData, 'session-defaults.json'), JSON.stringify({ permissionsPrimed: true }),
    { mode: 0o600 });
  const tracePath = path.join(process.env.XDG_STATE_HOME, 'com.tollivance.recorder', 'ribbon-restore-trace.log');

  const session = { app, shots, home, appData, tracePath, driver: null };
  let service;
  const tones = [];
  before(async () => {
    const started = await startDevService(devService, path.join(home, 'service'));
    service = started.child;
    process.env.TOLLIVANCE_API_URL = started.base;
    process.env.TOLLIVANCE_URL_OPENER = fakeBrowser;
    tones.push(playTone('tv_out', 1000), playTone('tv_micfeed', 440));
    fs.mkdirSync(shots, { recursive: true });
    await setUp?.();
    if (driver) session.driver = await Driver.start();
  });
  after(() => {
    tearDown?.();
    session.driver?.stop();
    for (const t of tones) t.kill();
    if (service && service.exitCode === null) service.kill();
    removeHome(home);
  });
  return session;
}

export const tool = (name, args) => execFileSync(name, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
export const xdotool = (...args) => tool('xdotool', args.map(String));
export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The window's frame on the screen as the X server has it.
export function geometry(id) {
  const out = tool('xwininfo', ['-id', id]);
  const n = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(out)[1]);
  return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') };
}

// Our window, found as the active one by its id (a search by name reads every
// window of the display and fails when a helper window goes away meanwhile).
export const ourWindow = () => waitFor(() => {
  try {
    const id = xdotool('getactivewindow').trim();
    return xdotool('getwindowname', id).trim() === TITLE && id;
  } catch {
    return false;
  }
}, 'our window to have the focus');

export const content = (s) => s.run('return [window.innerWidth, window.innerHeight];');

// The pill at rest (36x76 points) at x, y (physical) where given.
export const isPill = (id, x, y, scale = 1) => {
  const g = geometry(id);
  return g.width === PILL.width * scale && g.height === PILL.height * scale && (x === undefined || g.x === x) &&
    (y === undefined || g.y === y) && g;
};
// Waits for the pill at rest; a failure says where the window is.
export const waitForPill = (id, what, x, y, scale = 1, limitMs = undefined) =>
  waitFor(() => isPill(id, x, y, scale), what, limitMs).catch((e) => {
    throw new Error(`${e.message}: the window is at ${JSON.stringify(geometry(id))}`);
  });

export const pillCentre = (id) => {
  const g = geometry(id);
  return { x: g.x + g.width / 2, y: g.y + g.height / 2 };
};

// The pointer comes over the pill (which widens under it), presses at its
// centre, moves in small steps as a hand would, and lets go. The pill keeps its
// offset from the pointer all the way, or the drag fails.
export async function drag(id, to, scale = 1) {
  const over = pillCentre(id);
  xdotool('mousemove', '--sync', Math.round(over.x), Math.round(over.y));
  await waitFor(() => geometry(id).width === PILL.hovered * scale, 'the pill to widen under the pointer');
  await pause(300);
  const from = pillCentre(id);
  xdotool('mousemove', '--sync', Math.round(from.x), Math.round(from.y));
  xdotool('mousedown', 1);
  try {
    for (let i = 1; i <= 12; i++) {
      const x = from.x + ((to.x - from.x) * i) / 12;
      const y = from.y + ((to.y - from.y) * i) / 12;
      xdotool('mousemove', Math.round(x), Math.round(y));
      await pause(20);
    }
    // As a hand does, the button stays down until the pill has come along (a
    // busy machine can start the drag after the pointer has arrived); the
    // pointer twitches meanwhile and rests exactly on the target when it lets go.
    const target = { x: Math.round(to.x), y: Math.round(to.y) };
    await waitFor(async () => {
      xdotool('mousemove', target.x + 1, target.y);
      await pause(20);
      xdotool('mousemove', '--sync', target.x, target.y);
      await pause(50);
      const c = pillCentre(id);
      return Math.abs(c.x - target.x) <= 40 * scale && Math.abs(c.y - target.y) <= 60 * scale;
    }, 'the pill to follow the pointer').catch((e) => {
      throw new Error(`${e.message} from ${JSON.stringify(from)} to ${JSON.stringify(target)}: the window is at ` +
        JSON.stringify(geometry(id)));
    });
  } finally {
    xdotool('mouseup', 1);
  }
}

// The trace lines of the last entry: "sequence=S direction=entry operation=O phase=F".
export function entryTrace(tracePath) {
  return fs.readFileSync(tracePath, 'utf8').split('\n').filter(Boolean).map((line) => ({
    sequence: /sequence=(\d+)/.exec(line)?.[1],
    direction: /direction=(\w+)/.exec(line)?.[1],
    operation: /operation=(\S+)/.exec(line)?.[1],
    phase: /phase=(\S+)/.exec(line)?.[1],
  })).filter((l) => l.direction === 'entry');
}

const button = (s, css, what) => waitFor(async () => (await find(s, css))[0] ?? null, what);

// Signed in through the sign-in button when needed, then recording.
export async function startRecording(s) {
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
export function minimiseButtonAt(id, scale = 1) {
  const g = geometry(id);
  const bar = g.height - 440 * scale;
  assert.ok(bar > 0, `the window has a title bar: ${JSON.stringify(g)}`);
  const picture = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tv-title-bar-')), 'bar.png');
  tool('import', ['-window', id, picture]);
  const rows = Math.max(1, bar - 4);
  const grey = execFileSync('convert', [picture, '-crop', `${g.width}x${rows}+0+2`, '+repage', '-colorspace', 'gray',
    '-depth', '8', 'gray:-']);
  fs.rmSync(path.dirname(picture), { recursive: true, force: true });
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
export async function pressMinimise(id, scale = 1) {
  const at = minimiseButtonAt(id, scale);
  xdotool('mousemove', '--sync', at.x, at.y);
  xdotool('click', 1);
}
