import { signal, type Signal } from '@preact/signals';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CleanupStore } from '../../src/audio/cleanupRecord';
import { SystemAudioClient } from '../../src/audio/systemAudioClient';
import { MicrophoneClient } from '../../src/mic/micClient';
import {
  NOTHING_TEXTS,
  progressOf,
  SaveFlow,
  savePlan,
  STEP_MIN_MS,
  stepLabel,
  uploadSteps,
  type FormValues,
  type ProgressStep,
} from '../../src/save/saveFlow';
import { ERR_SILENT_TAB_NO_MIC } from '../../src/session/uploadClient';
import { WindowHeightLoop, windowHeightFor } from '../../src/save/windowHeight';
import { SessionController, type SessionResults } from '../../src/session/controller';
import { CRID, legacyLive, legacyTerminal, stopTerminal } from './audioRecords';
import { installFake, settle, type FakeBridge } from './fakeBridge';
import { BUILT_IN, kept, recording } from './micRecords';

const SID = 'sess-1';
const TAB = `/tmp/tollivance-0/${SID}-1-tab.webm`;
const MIC = `/tmp/tollivance-0/recordings/${SID}-mic-0.webm`;
const FORM: FormValues = { targetLanguage: 'ja', tutorName: '  Yuki ', sessionTitle: ' Verbs ' };
const silent = { samples: 480_000, nonzeroSamples: 0, peak: 0 };
let fake: FakeBridge;
let signedIn: Signal<boolean>;

beforeEach(() => {
  fake = installFake();
  for (const c of ['log_system_audio_diagnostic', 'ack_terminal', 'retire_terminal', 'request_mic_permission', 'select_mic_device']) {
    fake.answer(c, () => null);
  }
  fake.answer('check_mic_permission', () => ({ microphone: true }));
  fake.answer('list_mic_devices', () => [BUILT_IN]);
  fake.answer('start_mic_capture', () => recording(1, SID));
  fake.answer('stop_mic_capture', () => kept(MIC));
  fake.answer('start_capture', () => legacyLive(1, CRID, SID));
  fake.answer('stop_capture', () => stopTerminal(legacyTerminal({ path: TAB }, CRID, 1)));
  fake.answer('arm_session_limit', (a) => ({ sessionId: a.sessionId, generation: 3, phase: 'armed' }));
  fake.answer('get_session_limit_state', (a) => ({ sessionId: a.sessionId, generation: a.generation, phase: 'armed' }));
  fake.answer('disarm_session_limit', () => true);
  fake.answer('check_auth_status', () => ({ authenticated: true, user: null }));
  fake.answer('start_upload', (a) => ({ tab_r2_key: a.tabPath ? 'k/tab' : null, mic_r2_key: a.micPath ? 'k/mic' : null }));
  fake.answer('create_session', () => 'srv-42');
  fake.answer('delete_session_files', () => null);
  signedIn = signal(true);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// A session stopped at its confirm form, with the save flow on top.
async function confirmed(reduced = true) {
  const local = new Map<string, string>();
  const storage = {
    getItem: (k: string) => local.get(k) ?? null,
    setItem: (k: string, v: string) => void local.set(k, v),
    removeItem: (k: string) => void local.delete(k),
  } as unknown as Storage;
  const systemAudio = new SystemAudioClient({ store: new CleanupStore(() => storage), platform: 'macos', newId: () => CRID });
  const mic = new MicrophoneClient();
  const rec = new SessionController(systemAudio, mic);
  (rec.session as unknown as { newId: () => string }).newId = () => SID;
  const language = signal<string | null>(null);
  const flow = new SaveFlow(rec, { language, authenticated: signedIn, reducedMotion: signal(reduced), setStartError: () => {} });
  void systemAudio.start();
  mic.start();
  mic.setEnabled(true);
  rec.start();
  flow.start();
  await settle(40);
  await rec.beginRecording();
  await settle(40);
  await rec.stopRecording();
  await settle(40);
  expect(rec.screenPhase.value).toBe('confirm');
  return { rec, flow, language };
}

const phases = (rec: SessionController) => {
  const seen: string[] = [];
  rec.screenPhase.subscribe((p) => seen[seen.length - 1] !== p && seen.push(p));
  return seen;
};

describe('saving a stopped session', () => {
  it('uploads both tracks, creates the session with the trimmed form values, removes the files and shows done', async () => {
    const { rec, flow, language } = await confirmed();
    const seen = phases(rec);
    flow.submit(FORM);
    await settle(40);
    expect(fake.calls.map((c) => c.command).filter((c) => /auth|upload|create|delete/.test(c))).toEqual([
      'check_auth_status',
      'start_upload',
      'create_session',
      'delete_session_files',
    ]);
    expect(fake.callsOf('start_upload')[0].args).toEqual({ sessionId: SID, tabPath: TAB, micPath: MIC, tabKnownSilent: false });
    expect(fake.callsOf('create_session')[0].args).toMatchObject({
      sessionId: SID,
      tabR2Key: 'k/tab',
      micR2Key: 'k/mic',
      targetLanguage: 'ja',
      tutorName: 'Yuki',
      sessionTitle: 'Verbs',
      participatingStreams: ['tab', 'mic'],
      tabDurationSecs: 10,
      tabBytes: 84_000,
      micDurationSecs: 4.5,
      micBytes: 36_000,
      systemAudio: { disposition: 'legacyUnverified', uploadable: true, durationSecs: 10, bytes: 84_000 },
    });
    expect(typeof fake.callsOf('create_session')[0].args.startedAt).toBe('string');
    expect(fake.callsOf('delete_session_files')[0].args).toEqual({ sessionId: SID });
    expect(seen).toEqual(['confirm', 'uploading', 'done']);
    expect(flow.upload.serverSessionId.value).toBe('srv-42');
    expect(language.value).toBe('ja');
    expect(fake.store.get('lastTutorName')).toBe('Yuki');
    expect(fake.store.get('lastLanguage')).toBe('ja');

    await flow.resetToSetup();
    await settle();
    expect(rec.screenPhase.value).toBe('setup');
    expect(flow.upload.phase.value).toBe('idle');
  });

  it.each([
    ['microphone', { tab_r2_key: 'k/tab', mic_r2_key: null }, ['tab'], { micR2Key: null, micDurationSecs: null, micBytes: null }, { tab: false, mic: true }],
    ['system audio', { tab_r2_key: null, mic_r2_key: 'k/mic' }, ['mic'], { tabR2Key: null, tabDurationSecs: null, tabBytes: null }, { tab: true, mic: false }],
  ])('a %s track that did not arrive is left out of the session, marked, and its files stay', async (_n, answer, streams, nulls, marks) => {
    const { flow } = await confirmed();
    fake.answer('start_upload', () => answer);
    flow.submit(FORM);
    await settle(40);
    const args = fake.callsOf('create_session')[0].args;
    expect(args.participatingStreams).toEqual(streams);
    expect(args).toMatchObject(nulls);
    if (marks.tab) expect(args.systemAudio).toMatchObject({ uploadable: false, durationSecs: null, bytes: null });
    expect(flow.upload.phase.value).toBe('done');
    expect(flow.upload.failedTracks.value).toEqual(marks);
    expect(fake.callsOf('delete_session_files')).toHaveLength(0);
  });

  it('a silent tutor track travels only beside the microphone, which goes first; its loss is an error', async () => {
    fake.answer('stop_capture', () => stopTerminal(legacyTerminal({ path: TAB, retainedSignal: silent }, CRID, 1)));
    const { rec, flow } = await confirmed();
    expect(flow.steps.value).toEqual(['uploading_mic', 'uploading_tab', 'creating_session', 'done']);
    fake.answer('start_upload', () => ({ tab_r2_key: 'k/tab', mic_r2_key: null }));
    flow.submit(FORM);
    await settle(40);
    expect(fake.callsOf('start_upload')[0].args.tabKnownSilent).toBe(true);
    expect(fake.callsOf('create_session')).toHaveLength(0);
    expect(rec.screenPhase.value).toBe('confirm');
    expect(flow.confirm.value).toMatchObject({ error: ERR_SILENT_TAB_NO_MIC, saveLabel: 'Save again', formDisabled: false });
  });

  it('a failed upload is uploaded again in full by the next Save', async () => {
    const { rec, flow } = await confirmed();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.fail('start_upload', 'Both uploads failed');
    flow.submit(FORM);
    await settle(40);
    expect(rec.screenPhase.value).toBe('confirm');
    expect(flow.confirm.value).toMatchObject({ error: 'Both uploads failed', saveLabel: 'Save again' });
    expect(errors.mock.calls[0][0]).toBe('[upload] startUpload failed:');
    fake.answer('start_upload', () => ({ tab_r2_key: 'k/tab', mic_r2_key: 'k/mic' }));
    flow.submit(FORM);
    await settle(40);
    expect(fake.callsOf('start_upload')).toHaveLength(2);
    expect(rec.screenPhase.value).toBe('done');
  });

  it('a failed creation is retried alone, with the arguments of the first attempt', async () => {
    const { rec, flow } = await confirmed();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.fail('create_session', 'Session creation failed (HTTP 503 Service Unavailable): busy');
    flow.submit(FORM);
    await settle(40);
    expect(rec.screenPhase.value).toBe('confirm');
    expect(flow.confirm.value.error).toBe('Session creation failed (HTTP 503 Service Unavailable): busy');
    expect(fake.callsOf('delete_session_files')).toHaveLength(0);
    fake.hold('create_session');
    flow.submit({ ...FORM, sessionTitle: 'Something else' });
    await settle();
    // Until the answer the form stays, disabled, with the old error.
    expect(flow.confirm.value).toMatchObject({ formDisabled: true, error: 'Session creation failed (HTTP 503 Service Unavailable): busy' });
    const [first, second] = fake.callsOf('create_session');
    expect(second.args).toEqual(first.args);
    fake.held('create_session')[0].resolve('srv-7');
    await settle(40);
    expect(fake.callsOf('start_upload')).toHaveLength(1);
    expect(rec.screenPhase.value).toBe('done');
    expect(flow.upload.serverSessionId.value).toBe('srv-7');
  });

  it('not signed in: the error shows, and signing in again makes the next Save start over', async () => {
    const { flow } = await confirmed();
    fake.answer('check_auth_status', () => ({ authenticated: false }));
    flow.submit(FORM);
    await settle(40);
    expect(flow.confirm.value.error).toBe('Not authenticated');
    expect(fake.callsOf('start_upload')).toHaveLength(0);
    signedIn.value = false;
    fake.answer('check_auth_status', () => ({ authenticated: true }));
    signedIn.value = true;
    await settle();
    expect(flow.upload.phase.value).toBe('idle');
    flow.submit(FORM);
    await settle(40);
    expect(flow.upload.phase.value).toBe('done');
  });
});

describe('discard', () => {
  it('does nothing while a save runs; afterwards it removes the files and returns to setup', async () => {
    const { rec, flow } = await confirmed();
    fake.hold('start_upload');
    flow.submit(FORM);
    await settle();
    await flow.discardRecording();
    expect(fake.callsOf('delete_session_files')).toHaveLength(0);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.held('start_upload')[0].reject('Both uploads failed');
    await settle(40);
    await flow.discardRecording();
    await settle();
    expect(fake.callsOf('delete_session_files').map((c) => c.args)).toEqual([{ sessionId: SID }]);
    expect(rec.screenPhase.value).toBe('setup');
  });

  it('a failed removal reaches the caller and keeps the session', async () => {
    const { rec, flow } = await confirmed();
    fake.fail('delete_session_files', 'Session artifact remains after cleanup: /tmp/x');
    await expect(flow.discardRecording()).rejects.toBe('Session artifact remains after cleanup: /tmp/x');
    expect(rec.screenPhase.value).toBe('confirm');
  });
});

describe('progress', () => {
  it('plays every step in order, passed-over ones too, each for at least the minimum time', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'] });
    const { rec, flow } = await confirmed(false);
    const shown: Array<[ProgressStep | null, number]> = [];
    flow.shownStep.subscribe((s) => shown.push([s, performance.now()]));
    fake.hold('start_upload');
    fake.hold('create_session');
    flow.submit(FORM);
    await settle();
    // The progress view waits for the upload's answer.
    expect(rec.screenPhase.value).toBe('confirm');
    fake.emit('upload-step', { step: 'uploading_tab' });
    fake.emit('upload-step', { step: 'uploading_mic' });
    fake.held('start_upload')[0].resolve({ tab_r2_key: 'k/tab', mic_r2_key: 'k/mic' });
    await settle();
    expect(rec.screenPhase.value).toBe('uploading');
    // The creation answers just after its step showed: "done" still waits.
    await vi.advanceTimersByTimeAsync(2 * STEP_MIN_MS + 50);
    fake.held('create_session')[0].resolve('srv-1');
    await settle();
    await vi.advanceTimersByTimeAsync(5 * STEP_MIN_MS);
    const steps = shown.filter(([s]) => s !== null);
    expect(steps.map(([s]) => s)).toEqual(['uploading_tab', 'uploading_mic', 'creating_session', 'done']);
    for (let i = 1; i < steps.length; i++) expect(steps[i][1] - steps[i - 1][1]).toBeGreaterThanOrEqual(STEP_MIN_MS);
    expect(flow.shownProgress.value).toBe(1);
  });

  it.each([
    [{ tabPath: 'a', micPath: 'b', tabKnownSilent: false }, ['uploading_tab', 'uploading_mic'], [1 / 6, 3 / 6, 5 / 6]],
    [{ tabPath: 'a', micPath: 'b', tabKnownSilent: true }, ['uploading_mic', 'uploading_tab'], [1 / 6, 3 / 6, 5 / 6]],
    [{ tabPath: null, micPath: 'b', tabKnownSilent: false }, ['uploading_mic'], [1 / 4, 3 / 4]],
    [{ tabPath: 'a', micPath: null, tabKnownSilent: false }, ['uploading_tab'], [1 / 4, 3 / 4]],
  ] as const)('steps and progress of %o', (plan, steps, values) => {
    const list = uploadSteps(plan);
    expect(list).toEqual(steps);
    expect([...list, 'creating_session' as const].map((s) => progressOf(s, list))).toEqual(values);
    expect(progressOf('done', list)).toBe(1);
    expect(progressOf(null, list)).toBe(0);
  });

  it.each([
    ['uploading_tab', ['Uploading', 'system audio']],
    ['uploading_mic', ['Uploading', 'microphone audio']],
    ['creating_session', ['Starting', 'processing']],
    ['done', ['Starting', 'processing']],
  ] as const)('the label of %s', (step, label) => expect(stepLabel(step)).toEqual(label));
});

describe('what the confirm form is given', () => {
  const tabRecord = (over: Record<string, unknown>) => ({
    kind: 'validated' as const,
    result: { kind: 'legacyUnverified' as const, result: legacyTerminal({ path: TAB, ...over }) as never },
  });
  const results = (tab: Record<string, unknown>, mic: Partial<SessionResults['mic']>): SessionResults => ({
    sessionId: SID,
    startedAt: '2026-01-01T00:00:00Z',
    stopReason: 'manual',
    elapsedSeconds: 12,
    tab: { attempted: true, result: tabRecord(tab), participation: 'participating', uploadablePath: TAB },
    mic: {
      attempted: true,
      result: null,
      participation: 'absent',
      coverage: 'absent',
      uploadablePath: null,
      outcome: { title: 'Session recorded', notice: null },
      ...mic,
    },
  });
  const silentMic = kept(MIC, {
    disposition: { kind: 'kept', artifact: { path: MIC }, integrity: null, ingestSignal: silent, retainedSignal: silent },
  }) as never;

  it.each([
    ['a silent tutor, a silent microphone', { retainedSignal: silent }, { participation: 'participating', result: silentMic }, 'micAndTab'],
    ['a silent tutor, the microphone off', { retainedSignal: silent }, { participation: 'muted' }, 'tabMicMuted'],
    ['a silent tutor, no microphone', { retainedSignal: silent }, {}, 'tabNoMic'],
  ] as const)('%s: nothing to save (%s)', (_n, tab, mic, reason) => {
    const plan = savePlan(results(tab, mic as Partial<SessionResults['mic']>));
    expect(plan).toMatchObject({ canSave: false, tabPath: null, nothingReason: reason });
    expect(NOTHING_TEXTS[reason]).toMatch(/nothing to save/);
  });

  it('a silent tutor beside a microphone track is saved, marked silent', () => {
    const plan = savePlan(results({ retainedSignal: silent }, { participation: 'participating', uploadablePath: MIC }));
    expect(plan).toEqual({ tabPath: TAB, micPath: MIC, tabKnownSilent: true, canSave: true, nothingReason: null });
  });

  it('with nothing to save, one danger notice and Save disabled', async () => {
    fake.answer('stop_capture', () => stopTerminal(legacyTerminal({ path: TAB, retainedSignal: silent }, CRID, 1)));
    fake.answer('start_mic_capture', () => {
      throw 'no device';
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { flow } = await confirmed();
    expect(flow.confirm.value).toMatchObject({
      saveDisabled: true,
      notices: [{ tone: 'danger', message: NOTHING_TEXTS.tabNoMic }],
    });
  });
});

describe('the window height for the confirm form', () => {
  it.each([
    [300, 440],
    [408, 440],
    [408.2, 441],
    [500, 532],
  ])('content %d gives a window of %d', (content, height) => expect(windowHeightFor(content)).toBe(height));

  it('applies one height at a time, skips stale ones, and after a failure tries only a different height', async () => {
    const applied: number[] = [];
    const pending: Array<{ h: number; ok: () => void; fail: () => void }> = [];
    const loop = new WindowHeightLoop(
      (h) => new Promise<void>((ok, fail) => pending.push({ h, ok: () => (applied.push(h), ok()), fail: () => fail('no') })),
    );
    void loop.request(450);
    void loop.request(460);
    void loop.request(470);
    expect(pending.map((p) => p.h)).toEqual([482]);
    pending.shift()!.ok();
    await settle();
    expect(pending.map((p) => p.h)).toEqual([502]);
    pending.shift()!.fail();
    await settle();
    expect(pending).toHaveLength(0);
    void loop.request(470);
    expect(pending).toHaveLength(0);
    void loop.request(300);
    expect(pending.map((p) => p.h)).toEqual([440]);
    pending.shift()!.ok();
    await settle();
    expect(applied).toEqual([482, 440]);
  });
});
