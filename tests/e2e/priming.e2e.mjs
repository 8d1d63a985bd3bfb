// End to end: the first-run priming's first step in the real program's window
// started with no sound server at the address it is given. "Allow system audio"
// turns the step to its recovery state as soon as the permission read answers;
// once a sound server listens there, the recovery button (which opens the
// desktop's sound settings) or the window's next focus moves the flow on, in
// the light and the dark theme. A sound server that stops answering (stalled)
// while step 1 shows gives the same recovery within seconds, and the step moves
// on once the server goes on.
//   node priming.e2e.mjs <path of tollivance-recorder> <screenshot folder>
import { test, after } from 'node:test';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, waitFor } from './webdriver.mjs';
import {
  click, inSession, privateHome, programWindow, removeHome, requireProgram, saveScreenshot, signedInUser,
  soundServerAddress, startSoundServer, waitForText,
} from './harness.mjs';

const [app, shotsDir] = process.argv.slice(2);
const usage = 'node priming.e2e.mjs <program> <screenshot folder>';
requireProgram(app, usage);
if (!shotsDir) throw new Error(usage);
fs.mkdirSync(shotsDir, { recursive: true });

const RECOVERY =
  'Tollivance couldn’t reach your sound server. Make sure it is running and has an output device, and this will continue.';
const homes = [];
after(() => homes.forEach(removeHome));

// Sets `env` for the program started next; answers what puts it back.
function setEnv(env) {
  const saved = Object.fromEntries(Object.keys(env).map((k) => [k, process.env[k]]));
  Object.assign(process.env, env);
  return () => {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  };
}

// The window loses the focus and gets it back, as when the user comes back
// from another window.
async function refocus() {
  const id = await programWindow();
  execFileSync('xdotool', ['windowminimize', '--sync', id]);
  execFileSync('xdotool', ['windowactivate', '--sync', id]);
}

for (const [theme, retry] of [['light', 'button'], ['dark', 'button'], ['light', 'focus']]) {
  test(`${theme}: no sound server, then one answers, and ${retry === 'button' ? 'the recovery button' : 'the window focus'} moves on`,
    { timeout: 120000 }, async () => {
      const home = privateHome('tv-priming-e2e-');
      homes.push(home);
      signedInUser(home);
      const settingsDir = path.join(home, 'data', 'com.tollivance.recorder');
      fs.mkdirSync(settingsDir, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(settingsDir, 'session-defaults.json'), JSON.stringify({ themeMode: theme }), { mode: 0o600 });
      // The desktop's sound settings: a program that notes each start.
      const opened = path.join(home, 'sound-settings-opened');
      const settingsProgram = path.join(home, 'sound-settings');
      fs.writeFileSync(settingsProgram, `#!/bin/sh\necho opened >> '${opened}'\n`, { mode: 0o700 });
      // Nothing listens at the program's sound server address yet.
      const serverDir = path.join(home, 'sound');
      const env = { PULSE_SERVER: soundServerAddress(serverDir), TOLLIVANCE_SOUND_SETTINGS: settingsProgram };
      const restoreEnv = setEnv(env);
      const driver = await Driver.start();
      let server = null;
      try {
        await inSession(driver, app, async (s) => {
          await click(s, await waitForText(s, 'button', 'Continue to permissions', 'the priming introduction'));
          await waitForText(s, 'h1', 'Hearing your tutor', 'priming step 1');
          await click(s, await waitForText(s, 'button', 'Allow system audio'));
          // The request's answer is the failed read: the recovery state follows it.
          await waitForText(s, '.priming-body', RECOVERY, 'the recovery text', 2000);
          await waitForText(s, 'button', 'Open Sound Settings', 'the recovery button');
          await saveScreenshot(s, path.join(shotsDir, `priming-no-sound-server-${theme}-${retry}.png`));

          server = await startSoundServer(serverDir);
          if (retry === 'button') {
            await click(s, await waitForText(s, 'button', 'Open Sound Settings'));
            await waitFor(() => fs.existsSync(opened), 'the sound settings to open');
            await waitForText(s, 'h1', 'Hearing you', 'priming step 2');
            await waitForText(s, 'button', 'Allow microphone', 'step 2 in its request state');
          } else {
            await refocus();
            // The focus reads the microphone too, which the sound server now
            // grants: step 2 moves on by itself to the final screen.
            await waitForText(s, 'h1', "You're all set", 'the final screen after step 2');
          }
          await saveScreenshot(s, path.join(shotsDir, `priming-sound-server-back-${theme}-${retry}.png`));
        }, { timeouts: { implicit: 0 } });
      } finally {
        driver.stop();
        await server?.stop();
        restoreEnv();
      }
    });
}

test('a sound server that stalls: the recovery within seconds, then the step moves on when it goes on',
  { timeout: 120000 }, async () => {
    const home = privateHome('tv-priming-e2e-');
    homes.push(home);
    signedInUser(home);
    const serverDir = path.join(home, 'sound');
    const env = { PULSE_SERVER: soundServerAddress(serverDir), TOLLIVANCE_SOUND_SETTINGS: '/bin/true' };
    const restoreEnv = setEnv(env);
    const server = await startSoundServer(serverDir);
    const pid = Number(fs.readFileSync(path.join(serverDir, 'pulse', 'pid'), 'utf8').trim());
    const driver = await Driver.start();
    let stopped = false;
    try {
      await inSession(driver, app, async (s) => {
        await click(s, await waitForText(s, 'button', 'Continue to permissions', 'the priming introduction'));
        await waitForText(s, 'h1', 'Hearing your tutor', 'priming step 1');
        process.kill(pid, 'SIGSTOP');
        stopped = true;
        await click(s, await waitForText(s, 'button', 'Allow system audio'));
        // The connection gives a stalled server 3 s for its handshake.
        await waitForText(s, '.priming-body', RECOVERY, 'the recovery text', 5000);
        await saveScreenshot(s, path.join(shotsDir, 'priming-stalled-sound-server.png'));
        process.kill(pid, 'SIGCONT');
        stopped = false;
        await click(s, await waitForText(s, 'button', 'Open Sound Settings'));
        await waitForText(s, 'h1', 'Hearing you', 'priming step 2');
        await saveScreenshot(s, path.join(shotsDir, 'priming-stalled-sound-server-back.png'));
      }, { timeouts: { implicit: 0 } });
    } finally {
      if (stopped) process.kill(pid, 'SIGCONT');
      driver.stop();
      await server.stop();
      restoreEnv();
    }
  });
