// The first-run priming and the screen-recording permission card of the built
// page in Chromium, with the fake native side.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';

const ada = { id: 'u1', name: 'Ada Lovelace', email: 'ada@example.com', image: null };
const status = (screen_recording, was_previously_granted = false) => ({ screen_recording, was_previously_granted });
let app;

before(async () => {
  app = await openApp();
  app.native.answer('check_auth_status', () => ({ authenticated: true, user: ada }));
  app.native.answer('log_system_audio_diagnostic', () => null);
  app.native.answer('open_screen_recording_settings', () => null);
});
after(async () => {
  await app?.close();
});

const heading = (name) => app.page.getByRole('heading', { name, exact: true });
const button = (name) => app.page.getByRole('button', { name, exact: true });
const focusWindow = () => app.emit('window-focus-changed', true);

test('the introduction', async () => {
  await app.page.goto(app.url);
  await app.page.getByText('First-time setup', { exact: true }).waitFor();
  await heading('Let Tollivance hear your\u00a0lesson').waitFor();
  for (const line of ['Tutor audio (system audio)', 'Hears your tutor', 'Microphone', 'Hears your voice']) {
    await app.page.getByText(line, { exact: true }).waitFor();
  }
  await app.shot('priming-introduction');
  await button('Continue to permissions').click();
});

test('step 1: its request, busy and recovery states, then step 2 once the sound server answers', async () => {
  await heading('Hearing your tutor').waitFor();
  await app.page.getByText('Step 1 of 2', { exact: true }).waitFor();
  await button('Learn more about Screen Recording and audio').waitFor();
  assert.equal(
    await app.page.locator('.priming-footnote').textContent(),
    'Your desktop won’t ask for a permission: Tollivance hears the system audio through your sound server, and will only ever record your audio. Learn more',
  );
  assert.equal(app.native.callsOf('check_permission').length, 0, 'screen access is not armed before the press');
  await app.shot('priming-step1-request');

  app.native.hold('check_permission');
  await button('Allow system audio').click();
  assert.equal(await button('Allow system audio').isDisabled(), true);
  assert.equal(app.native.store.get('primingAwaitingScreenGrant'), true);
  await app.shot('priming-step1-busy');

  // No prompt takes the focus on this desktop: the answer to the request
  // turns the step to its recovery state.
  app.native.release('check_permission', status(false));
  await button('Open Sound Settings').waitFor();
  await app.page
    .getByText('Tollivance couldn’t reach your sound server. Make sure it is running and has an output device, and this will continue.')
    .waitFor();
  assert.equal(await app.page.getByText('Learn more').count(), 0, 'no footnote in the recovery state');
  await app.shot('priming-step1-recovery');

  // The sound server answers now: the button opens the sound settings and
  // reads the permission again.
  app.native.answer('check_permission', () => status(true));
  const checks = app.native.callsOf('check_permission').length;
  await button('Open Sound Settings').click();
  assert.equal(app.native.callsOf('open_screen_recording_settings').length, 1);
  await heading('Hearing you').waitFor();
  assert.equal(app.native.callsOf('check_permission').length, checks + 1);
  await app.page.getByText('Nothing records until you press "Start Recording"', { exact: true }).waitFor();
  await app.shot('priming-step2');
  assert.deepEqual(app.errors, []);
});

test('the permission card, its expired form and its re-check at window focus', async () => {
  app.native.store.set('permissionsPrimed', true);
  app.native.answer('check_permission', () => status(false));
  await app.page.reload();
  await heading('Sound server needed').waitFor();
  await app.page
    .getByText('Tollivance Recorder needs your desktop’s sound server to capture system audio from your tutoring sessions.')
    .waitFor();
  const steps = await app.page.locator('.permission-card li').allTextContents();
  assert.deepEqual(steps, [
    'Click "Open Sound Settings" below',
    'Make sure your sound server is running',
    'Make sure it has an output device',
    'Come back to this window to continue',
  ]);
  await app.shot('permission-card');

  const checks = app.native.callsOf('check_permission').length;
  app.native.answer('check_permission', () => status(false, true));
  await focusWindow();
  await heading('Your sound server can’t be reached').waitFor();
  assert.equal(app.native.callsOf('check_permission').length, checks + 1);
  await app.page
    .getByText(
      'Tollivance Recorder captures system audio through your desktop’s sound server, which stopped answering. Make sure it is running to continue capturing audio.',
    )
    .waitFor();
  await app.shot('permission-card-expired');
  await button('Open Sound Settings').click();

  app.native.answer('check_permission', () => status(true));
  await focusWindow();
  await button('Start recording').waitFor();
  assert.equal(await app.page.locator('.permission-card').count(), 0);
  await app.shot('setup-after-grant');
  assert.deepEqual(app.errors, []);
});

test('a cleanup that needs a restart shows in the notice slot with its restart action', async () => {
  await app.page.evaluate(() => localStorage.setItem('tollivance:f1:frontend-cleanup', '{"broken":true}'));
  app.native.hold('restart_app');
  await app.page.reload();
  const notice = app.page.locator('.setup-notice-slot [role=alert]');
  await notice.getByText('Restart Tollivance to resolve system-audio cleanup.').waitFor();
  await app.shot('setup-cleanup-notice');
  await button('Restart Tollivance').click();
  assert.equal(app.native.callsOf('restart_app').length, 1);
  assert.deepEqual(
    app.native.callsOf('log_system_audio_diagnostic').map((c) => c.args.event).findLast((e) => e.event === 'cleanup_record_loaded'),
    { event: 'cleanup_record_loaded', status: 'malformed' },
  );
  assert.deepEqual(app.errors, []);
});
