// Every screen of the built page in Chromium, in the light and the dark theme,
// with what only the laid-out page shows: the session clock's face and figures,
// the drawn flags and notice glyphs, the discard dialog's backdrop over the
// whole window, the window's height after a discard, and the update pill over
// the billing dialog.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openApp } from './harness.mjs';

const ada = { id: 'u1', name: 'Ada Lovelace', email: 'ada@example.com', image: null };
const THEMES = ['light', 'dark'];
let app;
let base;
// Sessions left: none opens the billing dialog in place of a start.
let sessionsLeft = 12;

before(async () => {
  app = await openApp();
  base = app.url.replace(/\/$/, '');
  app.native.answerSessions(ada, base);
  app.native.answer('get_device_token', () => 'tvdt_browser');
  const balance = () => ({
    tutor_current_remaining: sessionsLeft, tutor_rollover_remaining: 0, tutor_annual_remaining: 0, tutor_pack_remaining: 0,
    solo_current_remaining: 0, solo_rollover_remaining: 0, solo_annual_remaining: 0, plan_type: 'monthly_tidewell',
    billing_period_end: '2027-01-15', can_purchase_packs: true, can_refill: true, can_enter_grace: true,
    plan_display_state: 'PAID_ACTIVE',
  });
  await app.page.route(`${base}/api/billing/**`, (route) =>
    new URL(route.request().url()).pathname === '/api/billing/balance'
      ? route.fulfill({ status: 200, json: balance() })
      : route.fulfill({ status: 404, json: { error: 'not found' } }),
  );
  // The pictures show the end of every glide.
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
});
after(async () => {
  await app?.close();
});

const button = (name) => app.page.getByRole('button', { name, exact: true });
const text = (t) => app.page.getByText(t, { exact: true });

async function open(theme, { primed = true } = {}) {
  app.native.store.set('themeMode', theme);
  app.native.store.set('permissionsPrimed', primed);
  app.native.store.delete('lastLanguage');
  await app.page.goto(app.url);
  await app.page.waitForFunction((t) => document.documentElement.classList.contains('dark') === (t === 'dark'), theme);
}

// Starts a recording; answers its session identifier.
async function record() {
  const n = app.native;
  const starts = n.callsOf('start_mic_capture').length;
  await button('Start recording').click();
  await text('RECORDING').waitFor();
  while (n.callsOf('start_mic_capture').length === starts) await app.frames();
  return n.callsOf('arm_session_limit').at(-1).args.sessionId;
}

const lastHeight = () => app.native.callsOf('plugin:window|set_size').at(-1)?.args.value.Logical.height ?? 440;

for (const theme of THEMES) {
  test(`priming and the permission card (${theme})`, async () => {
    await open(theme, { primed: false });
    await text('First-time setup').waitFor();
    await app.shot(`screens-priming-intro-${theme}`);
    await button('Continue to permissions').click();
    await text('Hearing your tutor').waitFor();
    await app.shot(`screens-priming-step1-${theme}`);
    app.native.answer('check_permission', () => ({ screen_recording: false, was_previously_granted: true }));
    await open(theme);
    await text('Your sound server can’t be reached').waitFor();
    assert.equal(await app.page.getByText(/macOS/).count(), 0);
    await app.shot(`screens-permission-expired-${theme}`);
    app.native.answer('check_permission', () => ({ screen_recording: true, was_previously_granted: false }));
  });

  test(`setup, recording with its clock, confirm with its flags, discard (${theme})`, async () => {
    await open(theme);
    await button('Start recording').waitFor();
    await app.shot(`screens-setup-${theme}`);
    const sessionId = await record();
    const clock = app.page.locator('.recording-screen .elapsed');
    assert.match(await clock.textContent(), /^\d\d:\d\d$/);
    const face = await clock.evaluate((e) => {
      const s = getComputedStyle(e);
      return { size: s.fontSize, figures: s.fontVariantNumeric, family: s.fontFamily };
    });
    assert.deepEqual(face, { size: '32px', figures: 'tabular-nums', family: '"DM Mono", ui-monospace, monospace' });
    await app.shot(`screens-recording-${theme}`);

    app.native.answerStopsKept(sessionId);
    const sizes = app.native.callsOf('plugin:window|set_size').length;
    await button('Stop recording').click();
    await app.page.locator('.confirm-overlay.visible').waitFor();
    await text('Select a session language to save.').waitFor();
    // The circle keeps its clock face; the form's line has minutes unpadded.
    assert.match(await app.page.locator('.saved-session-screen .elapsed').textContent(), /^\d\d:\d\d$/);
    assert.match(await app.page.locator('.confirm-header .secondary').textContent(), /^Session elapsed: \d:\d\d$/);
    // The form with its language note grows the window.
    while (app.native.callsOf('plugin:window|set_size').length === sizes) await app.frames();
    assert.ok(lastHeight() > 440, `the confirm form grows the window (${lastHeight()})`);
    await app.shot(`screens-confirm-${theme}`);
    await app.page.getByRole('button', { name: /Session language/ }).click();
    assert.equal(await app.page.locator('.language-list svg.flag').count(), 13);
    await app.shot(`screens-language-list-${theme}`);
    await app.page.locator('.language-list').evaluate((e) => (e.scrollTop = e.scrollHeight));
    await app.shot(`screens-language-list-end-${theme}`);
    // A press outside closes the list without a pick: the note stays.
    await app.page.locator('.confirm-title').click();
    await text('Select a session language to save.').waitFor();

    await button('Discard').click();
    const backdrop = await app.page.locator('.discard-overlay').boundingBox();
    const viewport = app.page.viewportSize();
    assert.deepEqual(
      [backdrop.x, backdrop.y, backdrop.width, backdrop.height].map(Math.round),
      [0, 0, viewport.width, viewport.height],
      'the backdrop covers the whole window',
    );
    await app.shot(`screens-discard-${theme}`);
    await button('Discard').last().click();
    await button('Start recording').waitFor();
    // Once the leaving panel is gone, the window is back at its own height,
    // for setup and the next recording.
    while ((await app.page.locator('.phase-panel.exiting').count()) > 0) await app.frames();
    await app.frames();
    assert.equal(lastHeight(), 440);
    await record();
    assert.equal(lastHeight(), 440);
    await button('Stop recording').click();
    await app.page.locator('.confirm-overlay.visible').waitFor();
    await button('Discard').click();
    await button('Discard').last().click();
    await button('Start recording').waitFor();
    assert.deepEqual(app.errors, []);
  });

  test(`the limit's notice, uploading and done (${theme})`, async () => {
    await open(theme);
    const sessionId = await record();
    app.native.answerStopsKept(sessionId);
    await app.emit('session-limit-reached', { sessionId, generation: 1, phase: 'limitReached' });
    const notice = app.page.locator('.save-notice', { hasText: 'Recording stopped at the 3-hour limit.' });
    await notice.waitFor();
    assert.equal(await notice.locator('.notice-glyph svg').count(), 1, 'the notice glyph is drawn');
    await app.shot(`screens-confirm-limit-${theme}`);
    await app.page.getByRole('button', { name: /Session language/ }).click();
    await app.page.getByRole('option', { name: /Korean/ }).click();
    assert.equal(await app.page.locator('.picker-value svg.flag').getAttribute('data-flag'), 'ko');
    app.native.hold('create_session');
    await button('Save Session').click();
    await app.page.locator('.page.phase-uploading').waitFor();
    await app.shot(`screens-uploading-${theme}`);
    app.native.release('create_session', 'srv/1');
    await app.page.locator('.done-texts.shown').waitFor();
    await app.shot(`screens-done-${theme}`);
    await button('Done').click();
    await button('Start recording').waitFor();
    assert.deepEqual(app.errors, []);
  });

  test(`the update pill over the billing dialog (${theme})`, async () => {
    const n = app.native;
    n.answer('plugin:updater|check', () => ({ rid: 1, currentVersion: '2.4.10', version: '2.4.11' }));
    n.answer('plugin:updater|download', () => 2);
    sessionsLeft = 0;
    await open(theme);
    const pill = app.page.locator('.update-pill');
    await pill.getByText('Update downloaded. Restart to apply.').waitFor();
    // No sessions left: the record button opens the billing dialog.
    await button('Start recording').click();
    await app.page.getByTestId('billing-dialog').waitFor();
    const box = await pill.boundingBox();
    const top = await app.page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest('.update-pill') !== null,
      [box.x + 20, box.y + box.height / 2],
    );
    assert.equal(top, true, 'the pill lies over the dialog');
    await app.shot(`screens-billing-update-pill-${theme}`);
    n.fail('plugin:updater|check', 'no update');
    sessionsLeft = 12;
  });
}
