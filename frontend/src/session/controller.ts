// The recording flow of the main view: a press of the record button becomes a
// session with an armed native limit, the system audio and the microphone;
// the running session is watched for problems, which become warnings; a stop
// by hand or at the limit ends the captures, and the session moves on to its
// confirm form once every started stream has its final result.
import { batch, computed, effect, signal, type ReadonlySignal } from '@preact/signals';
import type { SystemAudioClient, SystemTruth } from '../audio/systemAudioClient';
import { uploadableSystemAudioPath, type CheckedTerminal } from '../audio/checks';
import type { MicrophoneClient } from '../mic/micClient';
import { isFinal, micOutcome, uploadableMicPath, type Coverage, type MicOutcome, type MicParticipation, type MicStopResult } from '../mic/results';
import { onWindowFocus } from '../native/window';
import { UploadClient } from './uploadClient';
import { LevelMeters } from './levels';
import { LIMIT_AT_SECS, SessionLimitClient, WARNING_AT_SECS } from './limit';
import { RecordingSession, type ScreenPhase, type StopReason } from './session';

export const START_ERROR = 'Recording couldn’t start. Try again.';
export const SLOW_START_MS = 60_000;
export const MIC_SILENCE_TICK_MS = 500;
export const MIC_SILENCE_AFTER_MS = 10_000;
export const MIC_SILENCE_GAP_MS = 2_000;
export const ELAPSED_TICK_MS = 250;

export type SlowStart = 'idle' | 'not_started' | 'died';

// The truth's verdict, or "waiting" while nothing is known yet (which turns
// into "not_started" once the slow-start time has passed).
export function slowStartOf(t: SystemTruth | null): SlowStart | 'waiting' {
  if (!t) return 'idle';
  const loss = t.loss?.reason ?? null;
  const terminalLoss = t.terminal?.lossReason ?? null;
  if (t.platform === 'macos' && (loss === 'unknown' || (t.admission === 'legacyLive' && terminalLoss === 'unknown'))) return 'died';
  const bad = (r: string | null) => r !== null && r !== 'stopBeforeStart' && r !== 'dataDiscontinuity';
  if (bad(loss) || bad(terminalLoss)) return t.firstPacket ? 'died' : 'not_started';
  if (loss === 'dataDiscontinuity' || terminalLoss === 'dataDiscontinuity') return 'idle';
  if (t.firstPacket || t.terminal) return 'idle';
  return 'waiting';
}

export type ChipKind =
  | 'system'
  | 'micMuteStopped'
  | 'micMuteUnknown'
  | 'micUnmuteUnknown'
  | 'micUnavailable'
  | 'mic'
  | 'micSilent'
  | 'slowStart'
  | 'limit'
  | 'silence';

export const CHIP_TEXTS: Record<ChipKind, string> = {
  limit: 'Stops automatically at 3:00:00',
  mic: 'Microphone disconnected — recording continues without mic audio',
  micSilent: 'Can’t hear your microphone — check it or choose another',
  micUnavailable: 'Microphone unavailable — reconnect or choose a device',
  micMuteStopped: 'Microphone couldn’t be muted, so it was turned off',
  micMuteUnknown: 'Microphone couldn’t be muted — stop the recording to protect your privacy',
  micUnmuteUnknown: 'Microphone couldn’t be unmuted — your voice may not be recorded',
  slowStart: "Your tutor's audio isn't being recorded yet",
  system: 'System audio lost — tutor audio is not being captured',
  silence: 'No audio detected — waiting for the call to start?',
};
export const SLOW_START_HEADLINE = "Your tutor's audio isn't being recorded yet";
export const SLOW_START_BODY = 'Keep recording your voice, or stop and start again';
const FAILURE_KINDS: ReadonlySet<ChipKind> = new Set(['system', 'micMuteStopped', 'micMuteUnknown', 'micUnmuteUnknown', 'micUnavailable', 'mic', 'micSilent']);
export const isFailureChip = (k: ChipKind) => FAILURE_KINDS.has(k);

export interface Warnings {
  // In the order they show: failures, then the slow-start notice, then advisories.
  chips: ChipKind[];
  // The slow-start notice in full, with its "Stop recording" action.
  slowStartNotice: boolean;
  live: { text: string; assertive: boolean } | null;
}

// What the save flow reads of a stopped session: each stream's final result
// and how it takes part.
export interface SessionResults {
  sessionId: string;
  startedAt: string | null;
  stopReason: StopReason | null;
  elapsedSeconds: number;
  tab: { attempted: boolean; result: CheckedTerminal | null; participation: 'participating' | 'unavailable'; uploadablePath: string | null };
  mic: {
    attempted: boolean;
    result: MicStopResult | null;
    participation: MicParticipation;
    coverage: Coverage;
    uploadablePath: string | null;
    outcome: MicOutcome;
  };
}

type Dismissable = 'micUnavailable' | 'mic' | 'micSilent';

export class SessionController {
  readonly session = new RecordingSession();
  readonly meters = new LevelMeters();
  readonly limit: SessionLimitClient;
  // The main view's mute switch, shown on the setup screen and the control bar.
  readonly muteSwitch = signal(false);
  readonly startRunning = signal(false);
  // The message of the last failed recording start, for the setup notice.
  readonly startError = signal<string | null>(null);
  readonly elapsedSeconds = signal(0);
  readonly slowStart = signal<SlowStart>('idle');
  readonly micSilent = signal(false);
  readonly micSilentSticky = signal(false);
  readonly dismissed = signal<ReadonlySet<Dismissable>>(new Set());
  // The save of a stopped session; its phase and progress view take the
  // screen on from the confirm form.
  readonly upload = new UploadClient();
  readonly progressView = signal(false);

  readonly screenPhase: ReadonlySignal<ScreenPhase>;
  readonly stopping = computed(() => this.session.state.value.isTerminating);
  readonly micFailed: ReadonlySignal<boolean>;
  readonly micFailureMark: ReadonlySignal<boolean>;
  readonly pickerDisabled: ReadonlySignal<boolean>;
  readonly warnings: ReadonlySignal<Warnings>;
  readonly results: ReadonlySignal<SessionResults | null>;
  // The bottom bar gives way to a slow-start notice, or to a failure shown
  // together with an advisory.
  readonly barCollapsed: ReadonlySignal<boolean>;

  private clockStart: number | null = null;
  private elapsedFrozen = false;
  private startedSessions = new Set<string>();
  private disposers: Array<() => void> = [];

  constructor(
    readonly systemAudio: SystemAudioClient,
    readonly mic: MicrophoneClient,
  ) {
    const st = this.session.state;
    const up = this.upload;
    this.screenPhase = computed<ScreenPhase>(() => {
      const phase = up.phase.value;
      if (phase === 'done' && up.serverSessionId.value !== null) return 'done';
      if (this.progressView.value && phase !== 'done' && phase !== 'error') return 'uploading';
      if (st.value.phase === 'metadata') return 'confirm';
      return st.value.phase === 'recording' ? 'recording' : 'setup';
    });
    this.limit = new SessionLimitClient({
      recordingSessionId: () => {
        const s = st.peek();
        return this.screenPhase.peek() === 'recording' && !s.isTerminating ? s.sessionId : null;
      },
      onLimitReached: () => void this.stopRecording('sessionLimit'),
    });
    this.micFailed = computed(
      () =>
        mic.micDisconnected.value ||
        mic.micReconnected.value ||
        this.micSilent.value ||
        this.micSilentSticky.value ||
        mic.micControlFailure.value?.retired === true,
    );
    const micUnavailable = () => {
      const p = st.value.micParticipation;
      return mic.micCaptureState.value === 'idle' && mic.micError.value !== null && (p === 'participating' || p === 'retired');
    };
    this.micFailureMark = computed(
      () =>
        this.screenPhase.value === 'recording' &&
        !st.value.isTerminating &&
        !this.muteSwitch.value &&
        (mic.micDisconnected.value || micUnavailable() || this.micSilent.value || mic.micControlFailure.value !== null),
    );
    // Disabled only while the capture runs normally: once a stop begins the
    // device can be chosen for the next recording.
    this.pickerDisabled = computed(
      () =>
        this.screenPhase.value === 'recording' &&
        !st.value.isTerminating &&
        mic.micCaptureState.value === 'capturing' &&
        !this.micFailed.value,
    );
    this.warnings = computed(() => this.computeWarnings(micUnavailable));
    this.results = computed(() => this.computeResults());
    this.barCollapsed = computed(() => {
      const w = this.warnings.value;
      return w.slowStartNotice || (w.chips.some(isFailureChip) && w.chips.some((k) => !isFailureChip(k)));
    });
  }

  start(): void {
    const st = this.session.state;
    const on = (fn: () => void) => this.disposers.push(effect(fn));
    // Each new final result of a client belongs to the running session.
    // A final stream sends no more levels: its channel is closed, so that a
    // late message of this capture cannot move the meter of a later one.
    on(() => {
      const r = this.systemAudio.lastResult.value;
      if (!r) return;
      this.meters.closeSystemChannel();
      this.session.registerStreamResult('tab', r);
    });
    on(() => {
      const r = this.mic.micLastResult.value;
      if (!r) return;
      if (isFinal(r)) this.meters.closeMicChannel();
      this.session.registerStreamResult('mic', r);
    });
    // The limit belongs to the recording: a session that reaches its confirm
    // form without a stop (both streams ended on their own) disarms it; a stop
    // disarms it itself.
    on(() => {
      const s = st.value;
      if (s.phase === 'metadata' && !s.isTerminating && this.limit.authority.peek()) void this.limit.disarm().catch(() => {});
    });
    on(() => {
      if (this.mic.micReconnected.value && this.recording() && !this.muteSwitch.peek()) void this.recoverMic();
    });
    on(() => {
      if (!this.mic.micDisconnected.value || !this.recording()) return;
      this.meters.micLevel = 0;
      if (!this.muteSwitch.peek() && st.peek().participating.has('mic')) this.session.markMicDisconnected();
    });
    on(() => {
      const s = st.value;
      if (this.screenPhase.value !== 'recording' || s.isTerminating) this.limit.clearRecordingFlags();
      this.limit.forgetUnless(s.sessionId);
    });
    // Dismissed "micUnavailable" shows again whenever the microphone turns idle
    // with an error again.
    on(() => {
      if (this.mic.micCaptureState.value === 'idle' && this.mic.micError.value !== null) this.undismiss('micUnavailable');
    });
    on(() => {
      if (!this.micSilent.value) this.undismiss('micSilent');
    });
    this.followSlowStart();
    this.followMicSilence();
    this.followElapsed();
    const refresh = () => void this.limit.refresh().catch(() => {});
    onWindowFocus((focused) => focused && refresh()).then((u) => this.disposers.push(() => void u()), () => {});
    const visible = () => document.visibilityState === 'visible' && refresh();
    document.addEventListener('visibilitychange', visible);
    this.disposers.push(() => document.removeEventListener('visibilitychange', visible));
    void this.limit.start().catch(() => {});
    void this.upload.start().catch(() => {});
  }

  dispose(): void {
    for (const d of this.disposers.splice(0)) d();
    void this.limit.dispose();
    void this.upload.dispose();
  }

  private recording(): boolean {
    const s = this.session.state.peek();
    return s.phase === 'recording' && !s.isTerminating;
  }

  dismiss(kind: Dismissable): void {
    this.dismissed.value = new Set([...this.dismissed.peek(), kind]);
  }

  private undismiss(kind: Dismissable): void {
    const d = this.dismissed.peek();
    if (d.has(kind)) this.dismissed.value = new Set([...d].filter((k) => k !== kind));
  }

  // --- start and stop -------------------------------------------------------------

  beginRecording = async (): Promise<void> => {
    if (this.startRunning.peek()) return;
    this.startRunning.value = true;
    let sessionId: string | null = null;
    try {
      this.startError.value = null;
      this.meters.resetLevels();
      this.mic.resetMicSession();
      const muted = this.muteSwitch.peek();
      this.mic.setMicMuteIntent(muted);
      sessionId = this.session.registerStreamStart('tab');
      if (sessionId === null) return;
      if (this.clockStart === null) {
        this.clockStart = performance.now();
        this.elapsedFrozen = false;
        this.elapsedSeconds.value = 0;
      }
      this.micSilentSticky.value = false;
      const authority = await this.limit.arm(sessionId);
      if (!this.session.isSessionCurrent(sessionId)) {
        await this.limit.disarm(authority).catch(() => {});
        // A stop pressed while the limit was being armed finds nothing started:
        // the session goes back to the setup screen instead of stopping for ever.
        if (this.session.state.peek().sessionId === sessionId && this.session.state.peek().isTerminating) {
          this.abandonStart(sessionId, null);
        }
        return;
      }
      if (this.startedSessions.has(sessionId)) return;
      this.startedSessions.add(sessionId);
      // Both streams are registered before either is started: a start that
      // fails at once (a blocked system audio) then ends only its own stream,
      // and the session goes on with the other.
      const withMic = !muted && this.session.registerStreamStart('mic') === sessionId;
      this.systemAudio.startCapture(sessionId, this.meters.createSystemChannel());
      if (withMic) void this.mic.startMicCapture(sessionId, this.meters.createMicChannel());
    } catch (e) {
      const s = this.session.state.peek();
      if (sessionId !== null && this.session.isSessionCurrent(sessionId)) {
        console.error('[session-limit] arm failed:', e);
        this.abandonStart(sessionId, START_ERROR);
      } else if (sessionId !== null && s.sessionId === sessionId && s.isTerminating && s.attempted.size === 1) {
        // Stopped while arming, and the arm failed too: nothing was started.
        this.abandonStart(sessionId, null);
      }
    } finally {
      this.startRunning.value = false;
    }
  };

  // A start that began no capture: the session is dropped and the setup screen
  // shows again, with `error` in its notice slot.
  private abandonStart(sessionId: string, error: string | null): void {
    this.startedSessions.delete(sessionId);
    batch(() => {
      this.limit.reset();
      this.session.reset();
      this.clockStart = null;
      this.elapsedFrozen = false;
      this.elapsedSeconds.value = 0;
      this.meters.resetLevels();
      this.undismiss('mic');
      this.undismiss('micUnavailable');
      this.mic.resetMicSession();
      this.startError.value = error;
    });
  }

  stopRecording = async (reason: StopReason = 'manual'): Promise<void> => {
    if (!this.session.beginStop(reason)) return;
    this.freezeElapsed();
    this.mic.invalidateMicCaptureOperations();
    this.meters.invalidateMicLevels();
    const steps: Array<Promise<unknown>> = [this.limit.disarm(), this.systemAudio.stopCapture()];
    if (this.session.state.peek().micParticipation === 'participating') steps.push(this.mic.stopMicCapture());
    await Promise.allSettled(steps);
    this.meters.resetLevels();
  };

  // Back to the setup screen after a save or a discard: the session and both
  // clients start afresh.
  resetToSetup = async (): Promise<void> => {
    void this.limit.disarm().catch(() => {});
    batch(() => {
      this.limit.reset();
      this.progressView.value = false;
    });
    await this.systemAudio.retireSessionTerminal();
    batch(() => {
      this.systemAudio.reset();
      this.session.reset();
      this.meters.invalidateMicLevels();
      this.muteSwitch.value = false;
      this.micSilentSticky.value = false;
      this.clockStart = null;
      this.elapsedFrozen = false;
      this.elapsedSeconds.value = 0;
      this.undismiss('mic');
      this.undismiss('micUnavailable');
      this.startError.value = null;
      this.mic.resetMicSession();
      this.meters.resetLevels();
      this.startedSessions.clear();
      this.startRunning.value = false;
    });
  };

  // --- the microphone while recording ---------------------------------------------

  // Restarts the microphone capture of the running session, always confirming
  // that audio arrives.
  recoverMic = async (deviceId?: string): Promise<void> => {
    if (this.muteSwitch.peek()) return;
    const claim = this.session.registerMicRecoveryStart();
    if (!claim) return;
    const op = this.mic.claimMicRecovery();
    if (op === null) {
      this.session.releaseMicRecovery(claim);
      return;
    }
    try {
      if (deviceId !== undefined) this.mic.stageMicDeviceForRecovery(deviceId);
      if (this.session.registerStreamStart('mic', { fromRecovery: true }) === null) return;
      if (this.micFailed.peek()) this.session.markMicDisconnected();
      this.mic.resetMicDisconnected();
      this.meters.invalidateMicLevels();
      await this.mic.stopMicCapture({ register: false });
      if (this.muteSwitch.peek() || !this.session.isMicRecoveryCurrent(claim)) return;
      const outcome = await this.mic.startMicCapture(claim.sessionId, this.meters.createMicChannel(), {
        operation: op,
        confirmLive: true,
        registerFailure: false,
      });
      if (!this.session.isMicRecoveryCurrent(claim)) return;
      if (outcome === 'started') this.micSilentSticky.value = false;
      else {
        this.session.markMicDisconnected();
        if (outcome === 'failed') this.session.deregisterStream('mic', 'retired');
      }
    } finally {
      this.session.releaseMicRecovery(claim);
      this.mic.releaseMicRecovery(op);
    }
  };

  toggleMicMute = async (): Promise<void> => {
    const sessionId = this.session.state.peek().sessionId;
    if (!this.recording() || sessionId === null) {
      this.muteSwitch.value = !this.muteSwitch.peek();
      return;
    }
    const current = () => this.session.isSessionCurrent(sessionId);
    const markFailure = (r: string) => {
      this.muteSwitch.value = false;
      if (r === 'failedStopped') this.session.markMicDisconnected();
    };
    if (!this.muteSwitch.peek()) {
      this.muteSwitch.value = true;
      const r = await this.mic.setMicCaptureMuted(true);
      if (r === 'superseded' || !current()) return;
      if (r === 'failedStopped' || r === 'failedUnknown') return markFailure(r);
      this.muteSwitch.value = true;
      if (r === 'applied') this.meters.resetMicObservationWindow();
      else if (r === 'idle') {
        this.session.deregisterStream('mic', 'muted');
        this.mic.invalidateMicCaptureOperations();
        this.meters.invalidateMicLevels();
        await this.mic.stopMicCapture({ register: false });
      }
      return;
    }
    const state = this.mic.micCaptureState.peek();
    if (!this.micFailed.peek() && (state === 'capturing' || state === 'starting')) {
      const r = await this.mic.setMicCaptureMuted(false);
      if (r === 'superseded' || !current()) return;
      if (r === 'applied') {
        this.meters.resetMicObservationWindow();
        this.muteSwitch.value = false;
        return;
      }
      if (r === 'failedStopped' || r === 'failedUnknown') return markFailure(r);
    }
    this.mic.setMicMuteIntent(false);
    this.muteSwitch.value = false;
    this.session.registerStreamStart('mic');
    await this.recoverMic();
  };

  // A pick in the device list; while recording with a failed microphone it
  // restarts the capture on that device.
  pickMicDevice = (id: string): void => {
    if (this.pickerDisabled.peek()) return;
    if (this.recording() && this.micFailed.peek() && !this.muteSwitch.peek()) void this.recoverMic(id);
    else void this.mic.selectMicDevice(id);
  };

  // --- watchers ----------------------------------------------------------------------

  private followSlowStart(): void {
    let timer: ReturnType<typeof setTimeout> | null = null;
    this.disposers.push(
      effect(() => {
        const v = slowStartOf(this.systemAudio.systemTruth.value);
        if (timer) clearTimeout(timer);
        timer = null;
        if (v === 'waiting') {
          this.slowStart.value = 'idle';
          timer = setTimeout(() => (this.slowStart.value = 'not_started'), SLOW_START_MS);
        } else this.slowStart.value = v;
      }),
      () => timer && clearTimeout(timer),
    );
  }

  private followMicSilence(): void {
    const st = this.session.state;
    const runs = computed(
      () =>
        st.value.phase === 'recording' &&
        !st.value.isTerminating &&
        st.value.micParticipation === 'participating' &&
        !this.muteSwitch.value,
    );
    this.disposers.push(
      effect(() => {
        if (!runs.value) {
          this.micSilent.value = false;
          return;
        }
        let gen = -1;
        let events = 0;
        let signals = 0;
        let streakStart: number | null = null;
        let lastZero: number | null = null;
        const t = setInterval(() => {
          const ev = this.meters.evidence;
          const now = performance.now();
          if (ev.generation !== gen) {
            gen = ev.generation;
            events = signals = 0;
            streakStart = lastZero = null;
          }
          const newEvents = ev.events - events;
          const newSignals = ev.signalEvents - signals;
          events = ev.events;
          signals = ev.signalEvents;
          if (newSignals > 0) {
            streakStart = lastZero = null;
            this.setMicSilent(false);
          } else if (this.mic.micCaptureState.peek() !== 'capturing') {
            streakStart = lastZero = null;
          } else if (newEvents > 0) {
            streakStart ??= now;
            lastZero = now;
            if (now - streakStart >= MIC_SILENCE_AFTER_MS) this.setMicSilent(true);
          } else if (lastZero !== null && now - lastZero > MIC_SILENCE_GAP_MS) {
            streakStart = lastZero = null;
          }
        }, MIC_SILENCE_TICK_MS);
        return () => {
          clearInterval(t);
          this.micSilent.value = false;
        };
      }),
    );
  }

  private setMicSilent(silent: boolean): void {
    batch(() => {
      this.micSilent.value = silent;
      this.micSilentSticky.value = silent;
    });
  }

  private followElapsed(): void {
    this.disposers.push(
      effect(() => {
        if (this.screenPhase.value !== 'recording') return;
        const t = setInterval(() => {
          if (this.elapsedFrozen || this.clockStart === null) return;
          const secs = Math.floor((performance.now() - this.clockStart) / 1000);
          this.elapsedSeconds.value = secs;
          if (secs >= WARNING_AT_SECS && !this.limit.refreshedAtWarning) {
            this.limit.refreshedAtWarning = true;
            void this.limit.refresh().catch(() => {});
          }
          if (secs >= LIMIT_AT_SECS && !this.limit.refreshedAtLimit) {
            this.limit.refreshedAtLimit = true;
            void this.limit.refresh().catch(() => {});
          }
        }, ELAPSED_TICK_MS);
        return () => clearInterval(t);
      }),
    );
  }

  private freezeElapsed(): void {
    if (this.clockStart !== null) {
      this.elapsedSeconds.value = Math.max(0, Math.floor((performance.now() - this.clockStart) / 1000));
    }
    this.elapsedFrozen = true;
  }

  // --- warnings and results --------------------------------------------------------------

  private computeWarnings(micUnavailable: () => boolean): Warnings {
    const st = this.session.state.value;
    const none: Warnings = { chips: [], slowStartNotice: false, live: null };
    if (this.screenPhase.value !== 'recording') return none;
    if (st.isTerminating) return { ...none, live: { text: 'Recording stopped', assertive: false } };
    const mic = this.mic;
    const muted = this.muteSwitch.value;
    const dismissed = this.dismissed.value;
    const slow = this.slowStart.value;
    const cf = mic.micControlFailure.value;
    const muteKind: ChipKind | null = !cf
      ? null
      : cf.muting
        ? cf.retired
          ? 'micMuteStopped'
          : 'micMuteUnknown'
        : cf.retired
          ? null
          : 'micUnmuteUnknown';
    const unavailable = !muted && micUnavailable() && !dismissed.has('micUnavailable');
    const disconnected = !muted && mic.micDisconnected.value && !dismissed.has('mic');
    const silent = !muted && this.micSilent.value && !dismissed.has('micSilent');
    const chips: ChipKind[] = [];
    const died = slow === 'died';
    if (died) chips.push('system');
    if (muteKind && !died) chips.push(muteKind);
    if (unavailable) chips.push('micUnavailable');
    if (disconnected) chips.push('mic');
    if (silent) chips.push('micSilent');
    const micChip = chips.some((k) => k !== 'system');
    let slowStartNotice = false;
    if (slow === 'not_started') {
      if (micChip) chips.push('slowStart');
      else slowStartNotice = true;
    } else if (this.limit.warning.value && this.limit.authority.value?.sessionId === st.sessionId) {
      // The silence advisory exists only where a silence detector runs; this
      // platform has none.
      chips.push('limit');
    }
    let live: Warnings['live'] = null;
    if (muteKind && !died) live = { text: CHIP_TEXTS[muteKind], assertive: muteKind === 'micMuteUnknown' };
    else if (died) live = { text: CHIP_TEXTS.system, assertive: true };
    else if (unavailable) live = { text: CHIP_TEXTS.micUnavailable, assertive: true };
    else if (disconnected) live = { text: CHIP_TEXTS.mic, assertive: true };
    else if (silent) live = { text: CHIP_TEXTS.micSilent, assertive: false };
    else if (slow === 'not_started') live = { text: `${SLOW_START_HEADLINE} ${SLOW_START_BODY}`, assertive: false };
    else if (chips.includes('limit')) live = { text: CHIP_TEXTS.limit, assertive: false };
    return { chips, slowStartNotice, live };
  }

  private computeResults(): SessionResults | null {
    const s = this.session.state.value;
    if (s.phase !== 'metadata' || s.sessionId === null) return null;
    return {
      sessionId: s.sessionId,
      startedAt: s.startedAt,
      stopReason: s.stopReason,
      elapsedSeconds: this.elapsedSeconds.value,
      tab: {
        attempted: s.attempted.has('tab'),
        result: s.tabResult,
        participation: s.tabParticipation,
        uploadablePath: uploadableSystemAudioPath(s.tabResult, s.tabParticipation),
      },
      mic: {
        attempted: s.attempted.has('mic'),
        result: s.micResult,
        participation: s.micParticipation,
        coverage: s.micCoverage,
        uploadablePath: uploadableMicPath(s.micResult, s.micParticipation),
        outcome: micOutcome(s.micParticipation, s.micResult, s.micCoverage),
      },
    };
  }
}


