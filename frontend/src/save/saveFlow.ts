// The save of a stopped session: what the confirm form shows and allows, the
// upload and the creation at the service with its retry, the discard, the
// progress shown while uploading, and the way back to the setup screen.
import { batch, computed, effect, signal, type ReadonlySignal } from '@preact/signals';
import { systemAudioNotice, systemAudioSummary, type CheckedTerminal } from '../audio/checks';
import { invoke } from '../ipc';
import { isSilent } from '../mic/results';
import type { SessionController, SessionResults } from '../session/controller';
import { writeLastLanguage, writeLastTutorName } from '../state/settings';
import type { CreateSessionArgs, OperationToken, UploadClient } from '../session/uploadClient';

export const TITLE_MAX = 100;
export const STEP_MIN_MS = 400;
export const RESOLUTION_RETRY_MS = 1000;
export const UPLOAD_FAILED = 'Upload failed. Try again.';
export const LANGUAGE_NOTE = 'Select a session language to save.';
export const LIMIT_NOTICE = 'Recording stopped at the 3-hour limit. Audio through the limit was saved.';
export const RESOLVING_NOTICE = "Microphone audio is still being prepared. Save will be available when it's ready.";

export type NothingReason = 'micAndTab' | 'tabMicMuted' | 'tabNoMic';
export const NOTHING_TEXTS: Record<NothingReason | 'none', string> = {
  micAndTab:
    'No sound was recorded from your microphone or your tutor’s audio, so there’s nothing to save. Start a new recording.',
  tabMicMuted:
    'Your tutor’s audio was silent and your microphone was turned off, so there’s nothing to save. Start a new recording.',
  tabNoMic: 'Your tutor’s audio was silent and there’s no microphone audio, so there’s nothing to save. Start a new recording.',
  none: "No audio was recorded, so there's nothing to save. Start a new recording.",
};

export type Tone = 'danger' | 'warning' | 'info';
export interface Notice {
  message: string;
  tone: Tone;
}
const TONE_ORDER: Tone[] = ['danger', 'warning', 'info'];

export interface FormValues {
  targetLanguage: string;
  tutorName: string;
  sessionTitle: string;
}

export type ProgressStep = 'uploading_tab' | 'uploading_mic' | 'creating_session' | 'done';
export const STEP_LABELS: Record<'uploading_tab' | 'uploading_mic' | 'other', [string, string]> = {
  uploading_tab: ['Uploading', 'system audio'],
  uploading_mic: ['Uploading', 'microphone audio'],
  other: ['Starting', 'processing'],
};
export const stepLabel = (step: ProgressStep | null): [string, string] =>
  step === 'uploading_tab' || step === 'uploading_mic' ? STEP_LABELS[step] : STEP_LABELS.other;

// What a stopped session offers for saving.
export interface SavePlan {
  tabPath: string | null;
  micPath: string | null;
  tabKnownSilent: boolean;
  canSave: boolean;
  nothingReason: NothingReason | null;
}

const tabSilent = (r: CheckedTerminal | null) =>
  r?.kind === 'validated' && r.result.result.retainedSignal?.nonzeroSamples === 0;

export function savePlan(r: SessionResults): SavePlan {
  const systemPath = r.tab.uploadablePath;
  const micPath = r.mic.uploadablePath;
  const knownSilent = tabSilent(r.tab.result);
  const micSilent = r.mic.participation === 'participating' && isSilent(r.mic.result);
  const tabPath = knownSilent && micPath === null ? null : systemPath;
  const canSave = tabPath !== null || micPath !== null;
  let nothingReason: NothingReason | null = null;
  if (!canSave) {
    if (micSilent) nothingReason = 'micAndTab';
    else if (knownSilent && systemPath !== null) nothingReason = r.mic.participation === 'muted' ? 'tabMicMuted' : 'tabNoMic';
  }
  return { tabPath, micPath, tabKnownSilent: tabPath !== null && knownSilent, canSave, nothingReason };
}

// The tracks in the order they are uploaded, then the creation and the end.
export function uploadSteps(plan: Pick<SavePlan, 'tabPath' | 'micPath' | 'tabKnownSilent'>): ProgressStep[] {
  const steps: ProgressStep[] = [];
  if (plan.tabPath !== null) steps.push('uploading_tab');
  if (plan.micPath !== null) steps.push('uploading_mic');
  if (plan.tabKnownSilent) steps.reverse();
  return steps;
}

export function progressOf(step: ProgressStep | null, uploads: ProgressStep[]): number {
  const n = uploads.length;
  if (step === null) return 0;
  if (step === 'done') return 1;
  if (step === 'creating_session') return (n + 0.5) / (n + 1);
  const i = uploads.indexOf(step);
  return i < 0 ? 0 : (i + 0.5) / (n + 1);
}

export function createSessionArgs(
  token: OperationToken,
  r: SessionResults,
  keys: { tab: string | null; mic: string | null },
  form: FormValues,
): CreateSessionArgs {
  const summary = systemAudioSummary(r.tab.result, keys.tab !== null ? r.tab.participation : 'unavailable');
  const mic = keys.mic !== null ? r.mic.result : null;
  return {
    sessionId: token.sessionId,
    startedAt: r.startedAt ?? '', // a save starts only once the start time is known
    tabR2Key: keys.tab,
    micR2Key: keys.mic,
    targetLanguage: form.targetLanguage,
    tutorName: form.tutorName === '' ? null : form.tutorName,
    sessionTitle: form.sessionTitle === '' ? null : form.sessionTitle,
    participatingStreams: [...(keys.tab !== null ? ['tab'] : []), ...(keys.mic !== null ? ['mic'] : [])],
    tabDurationSecs: summary.durationSecs,
    tabBytes: summary.bytes,
    micDurationSecs: mic ? (mic.duration_secs ?? null) : null,
    micBytes: mic ? (mic.bytes_written ?? null) : null,
    systemAudio: summary,
  };
}

export interface ConfirmInputs {
  title: string;
  notices: Notice[];
  saveDisabled: boolean;
  formDisabled: boolean;
  error: string | null;
  saveLabel: string;
  elapsedSeconds: number;
}

type FailedStep = 'upload' | 'create_session' | null;

interface Bookkeeping {
  saveStarted: boolean;
  inFlight: boolean;
  token: OperationToken | null;
  stored: { token: OperationToken; params: CreateSessionArgs } | null;
  failedStep: FailedStep;
  form: FormValues | null;
  createdFor: OperationToken | null;
}
const cleared = (): Bookkeeping => ({
  saveStarted: false,
  inFlight: false,
  token: null,
  stored: null,
  failedStep: null,
  form: null,
  createdFor: null,
});

export interface SaveHost {
  language: { value: string | null };
  authenticated: ReadonlySignal<boolean>;
  reducedMotion: ReadonlySignal<boolean>;
  setStartError(text: string | null): void;
  // Runs when the window goes back to the setup screen.
  onResetToSetup?(): void;
}

export class SaveFlow {
  readonly upload: UploadClient;
  // Changes of the bookkeeping that the screens show.
  readonly book = signal<Bookkeeping>(cleared());
  readonly plan: ReadonlySignal<SavePlan | null>;
  readonly micResolving: ReadonlySignal<boolean>;
  readonly confirm: ReadonlySignal<ConfirmInputs>;
  readonly steps: ReadonlySignal<ProgressStep[]>;
  readonly currentStep: ReadonlySignal<ProgressStep | null>;
  // The step the circle shows, played from the queue.
  readonly shownStep = signal<ProgressStep | null>(null);
  readonly shownProgress: ReadonlySignal<number>;
  private disposers: Array<() => void> = [];

  constructor(
    private readonly rec: SessionController,
    private readonly host: SaveHost,
  ) {
    this.upload = rec.upload;
    const results = rec.results;
    this.plan = computed(() => (results.value ? savePlan(results.value) : null));
    this.micResolving = computed(() => {
      const r = results.value;
      return !!r && r.mic.participation === 'participating' && rec.mic.micResolutionPendingSessionId.value === r.sessionId;
    });
    this.confirm = computed(() => this.confirmInputs());
    this.steps = computed(() => {
      const p = this.plan.value;
      return p ? [...uploadSteps(p), 'creating_session', 'done'] : ['creating_session', 'done'];
    });
    this.currentStep = computed(() => this.computeCurrentStep());
    this.shownProgress = computed(() =>
      progressOf(this.shownStep.value, this.steps.value.filter((s) => s === 'uploading_tab' || s === 'uploading_mic')),
    );
  }

  private set(change: Partial<Bookkeeping>): void {
    this.book.value = { ...this.book.peek(), ...change };
  }

  start(): void {
    const up = this.upload;
    this.disposers.push(
      // Once the tracks are up, the session is created once for the operation.
      effect(() => {
        if (up.phase.value !== 'upload_complete') return;
        const b = this.book.peek();
        if (b.form && b.token && this.upload.isOperationCurrent(b.token) && b.createdFor !== b.token) {
          this.set({ createdFor: b.token });
          void this.createServerSession(b.form, b.token);
        }
      }),
      // A saved session's files are no longer needed; failures change nothing.
      effect(() => {
        if (up.phase.value !== 'done' || up.serverSessionId.value === null) return;
        const id = this.rec.session.state.peek().sessionId;
        void this.rec.limit.disarm().catch(() => {});
        if (id !== null && !this.anyTrackMissing()) void invoke('delete_session_files', { sessionId: id }).catch(() => {});
      }),
      // After signing in again, the next Save starts over.
      effect(() => {
        const signedIn = this.host.authenticated.value;
        if (!signedIn) return;
        if (up.phase.peek() === 'error' && up.errorDetail.peek().toLowerCase().includes('not authenticated')) {
          batch(() => {
            up.reset();
            this.book.value = { ...cleared() };
          });
        }
      }),
    );
    this.followMicResolution();
    this.followProgress();
  }

  dispose(): void {
    for (const d of this.disposers.splice(0)) d();
  }

  // A track that was asked for and did not arrive keeps its file on disk.
  anyTrackMissing(): boolean {
    const f = this.upload.failedTracks.peek();
    return f.tab || f.mic;
  }

  private confirmInputs(): ConfirmInputs {
    const r = this.rec.results.value;
    const plan = this.plan.value;
    const resolving = this.micResolving.value;
    const b = this.book.value;
    const up = this.upload;
    const error = up.phase.value === 'error' ? up.errorDetail.value || UPLOAD_FAILED : null;
    const canSave = plan?.canSave ?? false;
    let notices: Notice[] = [];
    if (this.rec.screenPhase.value === 'confirm' && !resolving && !canSave) {
      notices = [{ tone: 'danger', message: NOTHING_TEXTS[plan?.nothingReason ?? 'none'] }];
    } else if (r) {
      if (r.stopReason === 'sessionLimit' && canSave) notices.push({ tone: 'info', message: LIMIT_NOTICE });
      if (resolving) notices.push({ tone: 'info', message: RESOLVING_NOTICE });
      else if (r.mic.outcome.notice) notices.push(r.mic.outcome.notice);
      if (!resolving) {
        const n = systemAudioNotice(r.tab.result, r.tab.participation);
        if (n) notices.push(n);
      }
      notices = TONE_ORDER.flatMap((t) => notices.filter((n) => n.tone === t));
    }
    return {
      title: resolving || !r ? 'Session recorded' : r.mic.outcome.title,
      notices,
      saveDisabled: resolving || !canSave,
      formDisabled: b.saveStarted && b.failedStep === null,
      error,
      saveLabel: error !== null ? 'Save again' : 'Save Session',
      elapsedSeconds: r?.elapsedSeconds ?? 0,
    };
  }

  // --- save ----------------------------------------------------------------------------

  onSave = async (form: FormValues): Promise<void> => {
    const failed = this.book.peek().failedStep;
    if (failed === 'create_session') return this.retryCreateSession();
    if (failed === 'upload') {
      batch(() => {
        this.upload.reset();
        this.book.value = cleared();
        this.rec.progressView.value = false;
      });
    }
    return this.saveSession(form);
  };

  // The form's submission: stores the defaults the next form starts with.
  submit = (values: FormValues): void => {
    const form: FormValues = {
      targetLanguage: values.targetLanguage,
      tutorName: values.tutorName.trim(),
      sessionTitle: values.sessionTitle.trim().slice(0, TITLE_MAX),
    };
    void this.onSave(form);
    this.host.language.value = form.targetLanguage;
    void writeLastTutorName(form.tutorName);
    void writeLastLanguage(form.targetLanguage);
  };

  saveSession = async (form: FormValues): Promise<void> => {
    const b = this.book.peek();
    if (b.saveStarted || b.inFlight) return;
    this.set({ saveStarted: true, inFlight: true });
    const sessionId = this.rec.session.state.peek().sessionId;
    const plan = this.plan.peek();
    if (sessionId === null || plan === null) {
      this.book.value = cleared();
      return;
    }
    const token = this.upload.beginOperation(sessionId);
    this.set({ token, stored: null, failedStep: null, form, createdFor: null });
    this.host.language.value = form.targetLanguage;
    try {
      const ok = await this.upload.startUpload(token, plan.tabPath, plan.micPath, { tabKnownSilent: plan.tabKnownSilent });
      if (!this.upload.isOperationCurrent(token)) return;
      if (!ok) {
        if (plan.tabPath === null && plan.micPath === null) {
          this.book.value = cleared();
          return;
        }
        batch(() => {
          this.set({ failedStep: 'upload', inFlight: false });
          this.rec.progressView.value = true;
        });
        return;
      }
      this.rec.progressView.value = true;
    } catch (e) {
      console.error('[save] failed before upload settled:', e);
      if (this.upload.isOperationCurrent(token)) {
        batch(() => {
          this.set({ failedStep: 'upload', inFlight: false });
          this.rec.progressView.value = true;
        });
      }
    }
  };

  private async createServerSession(form: FormValues, token: OperationToken): Promise<void> {
    const r = this.rec.results.peek();
    if (!this.upload.isOperationCurrent(token) || !r || r.sessionId !== token.sessionId || !r.startedAt) {
      this.set({ inFlight: false });
      return;
    }
    const params = createSessionArgs(token, r, { tab: this.upload.tabR2Key.peek(), mic: this.upload.micR2Key.peek() }, form);
    batch(() => {
      this.set({ stored: { token, params } });
      this.rec.progressView.value = true;
    });
    await this.create(token, params);
  }

  private async create(token: OperationToken, params: CreateSessionArgs): Promise<void> {
    const id = await this.upload.createSession(token, params);
    if (this.upload.isOperationCurrent(token)) this.set({ failedStep: id !== null ? null : 'create_session', inFlight: false });
  }

  // Repeats only the creation, with the first attempt's arguments.
  retryCreateSession = async (): Promise<void> => {
    const b = this.book.peek();
    if (b.inFlight || !b.saveStarted || b.failedStep !== 'create_session' || !b.stored) return;
    if (!this.upload.isOperationCurrent(b.stored.token)) return;
    this.set({ inFlight: true, failedStep: null });
    await this.create(b.stored.token, b.stored.params);
  };

  // --- discard and back to setup ----------------------------------------------------

  // Throws when the files could not be removed; the dialog shows that.
  discardRecording = async (): Promise<void> => {
    const b = this.book.peek();
    if (b.inFlight || (b.saveStarted && b.failedStep === null)) return;
    const id = this.rec.session.state.peek().sessionId;
    if (id !== null) await invoke('delete_session_files', { sessionId: id });
    await this.resetToSetup();
  };

  resetToSetup = async (): Promise<void> => {
    if (this.book.peek().inFlight) return;
    batch(() => {
      this.upload.reset();
      this.book.value = cleared();
    });
    await this.rec.resetToSetup();
    this.host.setStartError(null);
    this.host.onResetToSetup?.();
  };

  // --- watchers ----------------------------------------------------------------------

  private followMicResolution(): void {
    const rec = this.rec;
    const wanted = computed(() => {
      const r = rec.results.value;
      if (rec.screenPhase.value !== 'confirm' || !r) return null;
      return r.mic.participation === 'participating' && r.mic.uploadablePath === null ? r.sessionId : null;
    });
    this.disposers.push(
      effect(() => {
        const id = wanted.value;
        if (id === null) return;
        let stopped = false;
        let timer: ReturnType<typeof setTimeout> | null = null;
        const ask = async () => {
          const answer = await rec.mic.refreshMicResolution(id);
          if (stopped) return;
          const again =
            answer === null ? rec.mic.micResolutionPendingSessionId.peek() === id : answer.disposition?.kind === 'provisional';
          if (again) timer = setTimeout(() => void ask(), RESOLUTION_RETRY_MS);
        };
        void ask();
        return () => {
          stopped = true;
          if (timer) clearTimeout(timer);
        };
      }),
    );
  }

  private computeCurrentStep(): ProgressStep | null {
    const up = this.upload;
    const phase = up.phase.value;
    if (phase === 'error' || !this.rec.progressView.value) return null;
    if (phase === 'done') return 'done';
    const cur = up.currentStep.value;
    if (cur === 'creating_session' || phase === 'upload_complete') return 'creating_session';
    const uploads = this.steps.value.filter((s) => s === 'uploading_tab' || s === 'uploading_mic');
    if (cur !== null && uploads.includes(cur)) return cur;
    if (phase === 'uploading') return uploads[0] ?? 'creating_session';
    return null;
  }

  private followProgress(): void {
    const queue: ProgressStep[] = [];
    let lastQueued: ProgressStep | null = null;
    let shownAt = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const play = () => {
      timer = null;
      if (queue.length === 0) return;
      const wait = this.host.reducedMotion.peek() ? 0 : shownAt + STEP_MIN_MS - performance.now();
      if (this.shownStep.peek() !== null && wait > 0) {
        timer = setTimeout(play, wait);
        return;
      }
      this.shownStep.value = queue.shift()!;
      shownAt = performance.now();
      if (queue.length > 0) timer = setTimeout(play, this.host.reducedMotion.peek() ? 0 : STEP_MIN_MS);
    };
    this.disposers.push(
      effect(() => {
        const screen = this.rec.screenPhase.value;
        const phase = this.upload.phase.value;
        const current = this.currentStep.value;
        const full = this.steps.value;
        const active = (screen === 'uploading' || screen === 'done' || phase === 'creating_session') && phase !== 'error';
        if (!active) {
          queue.length = 0;
          lastQueued = null;
          if (timer) clearTimeout(timer);
          timer = null;
          if (screen !== 'done') this.shownStep.value = null;
          return;
        }
        if (current === null) return;
        const from = lastQueued === null ? -1 : full.indexOf(lastQueued);
        const to = full.indexOf(current);
        if (to <= from) return;
        queue.push(...full.slice(from + 1, to + 1));
        lastQueued = current;
        if (timer === null) play();
      }),
      () => timer && clearTimeout(timer),
    );
  }
}
