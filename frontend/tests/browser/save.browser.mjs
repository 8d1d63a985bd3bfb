// The end of a session in the built page in Chromium: the confirm form with
// its language picker and discard dialog, the upload's progress in the
// session circle, the done screen, and a save whose microphone track did not
// arrive; the fake native side plays the captures, the upload and the service.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';

const ada = { id: 'u1', name: 'Ada Lovelace', email: 'ada@example.com', image: null };
const LANGUAGES = [
  'Swedish', 'Spanish', 'French', 'German', 'Japanese', 'Korean', 'Mandarin',
  'Portuguese', 'Italian', 'Russian', 'Arabic', 'English', 'Dutch',
];
let app;

before(async () => {
  app = await openApp();
  const n = app.native;
  n.answerSessions(ada, 'https://app.tollivance.test');
  // A permission granted earlier in this run changes nothing here.
  n.answer('check_permission', () => ({ screen_recording: true, was_previously_granted: true }));
  await app.page.setViewportSize({ width: 400, height: 440 });
  await app.page.goto(app.url);
});
after(async () => {
  await app?.close();
});

const button = (name) => app.page.getByRole('button', { name, exact: true });
const text = (t) => app.page.getByText(t, { exact: true });
const confirmOverlay = () => app.page.locator('.confirm-overlay.visible');

// Records a short session and stops it; answers its identifier once the
// confirm form shows.
async function recordAndStop() {
  const n = app.native;
  await button('Start recording').click();
  await text('RECORDING').waitFor();
  while (n.callsOf('start_mic_capture').length < n.callsOf('start_capture').length) await app.frames();
  const sessionId = n.callsOf('arm_session_limit').at(-1).args.sessionId;
  n.answerStopsKept(sessionId);
  await button('Stop recording').click();
  await confirmOverlay().waitFor();
  return sessionId;
}

test('confirm, language picker, discard dialog, uploading and done', async () => {
  const n = app.native;
  await button('Start recording').waitFor();
  const sessionId = await recordAndStop();
  await text('Session recorded').waitFor();
  await text('Select a session language to save.').waitFor();
  assert.equal(await button('Save Session').isDisabled(), true, 'no language chosen yet');
  // The window follows the form at the content size: 440 fits 408 px of form.
  const formHeight = await app.page.locator('.confirm-overlay').evaluate((e) => e.scrollHeight);
  const size = n.callsOf('plugin:window|set_size').at(-1);
  assert.deepEqual(size.args.value, { Logical: { width: 400, height: 440 + Math.max(0, formHeight - 408) } });
  await app.shot('save-confirm');

  await app.page.getByRole('button', { name: /Session language/ }).click();
  assert.deepEqual(await app.page.getByRole('option').allTextContents(), LANGUAGES);
  // Each flag is drawn by the page, not left to an emoji font.
  assert.deepEqual(
    await app.page.getByRole('option').evaluateAll((os) => os.map((o) => o.querySelector('svg.flag')?.dataset.flag)),
    ['sv', 'es', 'fr', 'de', 'ja', 'ko', 'zh', 'pt', 'it', 'ru', 'ar', 'en', 'nl'],
  );
  await app.shot('save-language-picker');
  await app.page.getByRole('option', { name: /Japanese/ }).click();
  assert.equal(await app.page.getByRole('option').count(), 0, 'the list closes on a pick');
  assert.equal(n.store.get('lastLanguage'), 'ja');
  await app.page.locator('#tutor-name').fill('  Yuki ');
  await app.page.locator('#session-title').fill('x'.repeat(120));
  assert.equal((await app.page.locator('#session-title').inputValue()).length, 100);
  await app.page.locator('#session-title').fill('Verb conjugation review');

  await button('Discard').click();
  const dialog = app.page.getByRole('dialog', { name: 'Discard recording' });
  await dialog.getByText('Discard this recording?').waitFor();
  assert.equal(await app.page.evaluate(() => document.activeElement?.textContent), 'Keep recording');
  await app.shot('save-discard-dialog');
  await button('Keep recording').click();
  assert.equal(await dialog.count(), 0);

  n.hold('start_upload');
  n.hold('create_session');
  await app.page.locator('#session-title').press('Enter');
  await app.frames();
  assert.equal(await button('Save Session').isDisabled(), true, 'the form waits, disabled, for the upload');
  assert.equal(await app.page.locator('#tutor-name').isDisabled(), true);
  await app.emit('upload-step', { step: 'uploading_tab' });
  n.release('start_upload', { tab_r2_key: 'obj/tab', mic_r2_key: 'obj/mic' });
  await app.page.locator('.page.phase-uploading').waitFor();
  await app.page.locator('.step-label', { hasText: 'Starting' }).waitFor();
  await app.shot('save-uploading');
  const created = n.callsOf('create_session')[0].args;
  assert.equal(created.sessionId, sessionId);
  assert.equal(created.targetLanguage, 'ja');
  assert.equal(created.tutorName, 'Yuki');
  assert.equal(created.sessionTitle, 'Verb conjugation review');
  assert.deepEqual(created.participatingStreams, ['tab', 'mic']);

  n.release('create_session', 'srv/1');
  n.answer('start_upload', ({ tabPath, micPath }) => ({ tab_r2_key: tabPath && 'obj/tab', mic_r2_key: micPath && 'obj/mic' }));
  n.answer('create_session', () => 'srv/2');
  await text('Recording uploaded').waitFor();
  await app.page.locator('.done-texts.shown').waitFor();
  await button('Done').waitFor();
  assert.equal(await text('Note: Only system audio was uploaded.').count(), 0);
  await app.shot('save-done');
  assert.deepEqual(n.callsOf('delete_session_files').map((c) => c.args), [{ sessionId }]);
  await button('View in Tollivance').click();
  while (n.callsOf('plugin:opener|open_url').length === 0) await app.frames();
  assert.equal(n.callsOf('plugin:opener|open_url')[0].args.url, 'https://app.tollivance.test/sessions/srv%2F1');

  await button('Done').click();
  await button('Start recording').waitFor();
  assert.equal(n.store.get('lastTutorName'), 'Yuki');
  assert.deepEqual(app.errors, []);
});

test('a microphone track that did not arrive: the done screen names it and the files stay', async () => {
  const n = app.native;
  const deletes = n.callsOf('delete_session_files').length;
  await recordAndStop();
  // The language and the tutor come back from the last save.
  await app.page.getByRole('button', { name: /Japanese/ }).waitFor();
  assert.equal(await app.page.locator('#tutor-name').inputValue(), 'Yuki');
  n.answer('start_upload', () => ({ tab_r2_key: 'obj/tab', mic_r2_key: null }));
  await button('Save Session').click();
  await text('Note: Only system audio was uploaded.').waitFor();
  await app.page.locator('.done-texts.shown').waitFor();
  await app.shot('save-done-partial');
  assert.deepEqual(n.callsOf('create_session').at(-1).args.participatingStreams, ['tab']);
  assert.equal(n.callsOf('delete_session_files').length, deletes, 'the files are kept');
  await button('Done').click();
  await button('Start recording').waitFor();
});

test('discard: a failure shows in the dialog, the retry returns to setup', async () => {
  const n = app.native;
  const sessionId = await recordAndStop();
  n.fail('delete_session_files', 'Session artifact remains after cleanup: /tmp/x');
  await button('Discard').click();
  await button('Discard').last().click();
  await app.page.getByRole('alert').filter({ hasText: "We couldn't discard this recording." }).waitFor();
  await button('Try again').waitFor();
  await app.shot('save-discard-failed');
  n.answer('delete_session_files', () => null);
  await button('Try again').click();
  await button('Start recording').waitFor();
  assert.deepEqual(n.callsOf('delete_session_files').at(-1).args, { sessionId });
  assert.deepEqual(app.errors, []);
});
