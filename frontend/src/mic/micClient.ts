// The page's half of the native microphone capture: the permission, the input
// devices and the chosen one, and one capture per recording session with its
// start, mute changes, stop and final resolution. Late answers are dropped by
// the client epoch (one per session), the capture generation, the operation
// number and the stop generation, compared when they arrive.
import { batch, effect, signal, type ReadonlySignal } from '@preact/signals';
import { errorText, invoke, type Channel } from '../ipc';
import { isObject } from '../guards';
import type { AudioLevelEvent } from '../audio/systemAudioClient';
import { onWindowFocus } from '../native/window';
import { localFailedResult, readStopAnswer, type MicDevice, type MicStopResult } from './results';

export type MicCaptureState = 'idle' | 'starting' | 'capturing' | 'stopping' | 'resolving';
export type StartOutcome = 'started' | 'retained' | 'failed';
export type MuteOutcome = 'applied' | 'superseded' | 'failedStopped' | 'failedUnknown' | 'retained' | 'idle';
export interface MicControlFailure {
  muting: boolean;
  retired: boolean;
}

export const ERR_MIC_UNAVAILABLE = 'Microphone unavailable — reconnect or choose a device.';
export const ERR_RESTART_FOR_MIC = 'Restart Tollivance to record microphone audio.';
export const ERR_MIC_BUSY = 'The microphone is busy — try again in a moment.';
export const ERR_MIC_START = 'The microphone could not start recording.';
export const ERR_MUTE_STOPPED = 'The microphone couldn’t be muted or unmuted, so it was turned off.';
export const ERR_NOT_FINALIZED = 'The microphone recording could not be finalized.';

export const PRESENCE_CHECK_MS = 2000;
export const RESOLUTION_POLL_MS = 300;
export const RESOLUTION_POLLS = 20;

interface Capture {
  sessionId: string;
  generation: number;
  epoch: number; // the client epoch it was made under
  backendEpoch: number | null;
  muted: boolean | null;
  retired: boolean;
}

export interface StartOptions {
  operation?: number;
  confirmLive?: boolean;
  registerFailure?: boolean;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

const sameDevices = (a: readonly MicDevice[] | null, b: readonly MicDevice[] | null) =>
  !!a &&
  !!b &&
  a.length === b.length &&
  a.every((d, i) => d.id === b[i].id && d.name === b[i].name && d.is_default === b[i].is_default);

function readDevices(v: unknown): MicDevice[] {
  if (!Array.isArray(v)) throw new Error('invalid microphone device list');
  return v.filter(
    (d): d is MicDevice => isObject(d) && typeof d.id === 'string' && typeof d.name === 'string' && typeof d.is_default === 'boolean',
  );
}

const defaultChoice = (list: readonly MicDevice[]) => list.find((d) => d.is_default) ?? list[0] ?? null;

// The answer of start_mic_capture, as far as the client reads it.
type StartAnswer =
  | { kind: 'recording'; sessionId: string; epoch: number }
  | { kind: 'refused'; reason: string }
  | { kind: 'failedUnverified' | 'superseded' | 'stoppedBeforeStart' };

function readStartAnswer(v: unknown): StartAnswer | null {
  if (!isObject(v)) return null;
  if (v.kind === 'recording') {
    return typeof v.sessionId === 'string' && Number.isSafeInteger(v.epoch) && (v.epoch as number) >= 1
      ? { kind: 'recording', sessionId: v.sessionId, epoch: v.epoch as number }
      : null;
  }
  if (v.kind === 'refused') return { kind: 'refused', reason: String(v.reason) };
  if (v.kind === 'failedUnverified' || v.kind === 'superseded' || v.kind === 'stoppedBeforeStart') return { kind: v.kind };
  return null;
}

export class MicrophoneClient {
  // Written here only; the rest of the page reads them.
  private readonly s = {
    permission: signal<{ microphone: boolean } | null>(null),
    permissionLoading: signal(true),
    captureState: signal<MicCaptureState>('idle'),
    lastResult: signal<MicStopResult | null>(null),
    resolutionPendingSessionId: signal<string | null>(null),
    error: signal<string | null>(null),
    devices: signal<MicDevice[]>([]),
    selectedId: signal<string | null>(null),
    disconnected: signal(false),
    reconnected: signal(false),
    controlFailure: signal<MicControlFailure | null>(null),
  };
  readonly micPermission: ReadonlySignal<{ microphone: boolean } | null> = this.s.permission;
  readonly micPermissionLoading: ReadonlySignal<boolean> = this.s.permissionLoading;
  readonly micCaptureState: ReadonlySignal<MicCaptureState> = this.s.captureState;
  readonly micLastResult: ReadonlySignal<MicStopResult | null> = this.s.lastResult;
  readonly micResolutionPendingSessionId: ReadonlySignal<string | null> = this.s.resolutionPendingSessionId;
  readonly micError: ReadonlySignal<string | null> = this.s.error;
  readonly micDevices: ReadonlySignal<MicDevice[]> = this.s.devices;
  readonly selectedMicId: ReadonlySignal<string | null> = this.s.selectedId;
  readonly micDisconnected: ReadonlySignal<boolean> = this.s.disconnected;
  readonly micReconnected: ReadonlySignal<boolean> = this.s.reconnected;
  readonly micControlFailure: ReadonlySignal<MicControlFailure | null> = this.s.controlFailure;

  private enabled = false;
  private clientEpoch = 0;
  private generation = 0;
  private capture: Capture | null = null;
  private stopTarget: { sessionId: string; epoch: number } | null = null;
  private stopping = false;
  private operation = 0;
  private claim: number | null = null;
  private captureDevice: MicDevice | null = null;
  private lastList: MicDevice[] | null = null;
  private intent = false;
  private intentVersion = 0;
  private muteChain: Promise<unknown> = Promise.resolve();
  private startInProgress: Promise<unknown> | null = null;
  private controlFailures = 0;
  private lastControlFailure: 'failedStopped' | 'failedUnknown' | null = null;
  private stopGeneration = 0;
  private presenceTimer: ReturnType<typeof setInterval> | null = null;
  private stopFollowingPresence: (() => void) | null = null;
  private presenceInFlight = false;
  private unlistenFocus: (() => Promise<void>) | null = null;
  private disposed = false;

  // Reads the permission, follows window focus and runs the presence check.
  start(): void {
    void this.checkPermission();
    onWindowFocus((focused) => {
      if (focused) this.onFocus();
    }).then(
      (u) => (this.disposed ? void u() : (this.unlistenFocus = u)),
      () => {},
    );
    this.stopFollowingPresence ??= this.followPresence();
  }

  async dispose(): Promise<void> {
    this.disposed = true;
    this.stopFollowingPresence?.();
    this.stopFollowingPresence = null;
    if (this.presenceTimer) clearInterval(this.presenceTimer);
    this.presenceTimer = null;
    const u = this.unlistenFocus;
    this.unlistenFocus = null;
    await u?.();
  }

  setEnabled(enabled: boolean): void {
    const became = enabled && !this.enabled;
    this.enabled = enabled;
    if (became) void this.loadDevices();
  }

  // --- permission and devices ----------------------------------------------

  async checkPermission(): Promise<boolean | null> {
    try {
      const answer = await invoke('check_mic_permission');
      if (isObject(answer) && typeof answer.microphone === 'boolean') {
        this.s.permission.value = { microphone: answer.microphone };
        return answer.microphone;
      }
      return null;
    } catch {
      return null;
    } finally {
      this.s.permissionLoading.value = false;
    }
  }

  // Asks the system for access (it answers at once), then reads the permission.
  async requestPermission(): Promise<boolean> {
    await invoke('request_mic_permission').catch(() => {});
    return (await this.checkPermission()) === true;
  }

  private async loadDevices(): Promise<void> {
    try {
      const list = readDevices(await invoke('list_mic_devices'));
      const choice = defaultChoice(list);
      this.remember(list, choice?.id ?? null);
    } catch (e) {
      console.error('Failed to list mic devices:', e);
    }
  }

  // The list is remembered; the page's copies change only when they differ.
  private remember(list: MicDevice[], selectedId: string | null | undefined): void {
    const changed = !sameDevices(this.lastList, list);
    this.lastList = list;
    batch(() => {
      if (changed || !sameDevices(this.s.devices.peek(), list)) this.s.devices.value = list;
      if (selectedId !== undefined && this.s.selectedId.peek() !== selectedId) this.s.selectedId.value = selectedId;
    });
  }

  private onFocus(): void {
    void this.checkPermission();
    if (!this.enabled) return;
    void (async () => {
      try {
        const list = readDevices(await invoke('list_mic_devices'));
        if (this.s.captureState.peek() === 'capturing' || this.s.disconnected.peek()) {
          this.remember(list, undefined);
        } else {
          const sel = this.s.selectedId.peek();
          this.remember(list, list.some((d) => d.id === sel) ? sel : (defaultChoice(list)?.id ?? null));
        }
      } catch {
        // The next focus tries again.
      }
    })();
  }

  openMicSettings = async (): Promise<void> => {
    try {
      await invoke('open_mic_settings');
    } catch (e) {
      this.s.error.value = errorText(e);
    }
  };

  // A pick in the device picker always names its device.
  selectMicDevice = async (id: string): Promise<boolean> => {
    try {
      await invoke('select_mic_device', { deviceId: id });
      batch(() => {
        this.s.selectedId.value = id;
        this.s.error.value = null;
      });
      return true;
    } catch (e) {
      this.s.error.value = errorText(e);
      return false;
    }
  };

  stageMicDeviceForRecovery(id: string): void {
    batch(() => {
      this.s.selectedId.value = id;
      this.s.error.value = null;
    });
  }

  // The device a start records from; the system default is selected with an
  // empty id so that the native side follows the system's own choice.
  private async deviceForStart(): Promise<MicDevice | null> {
    let list: MicDevice[];
    try {
      list = readDevices(await invoke('list_mic_devices'));
    } catch {
      this.s.error.value = ERR_MIC_UNAVAILABLE;
      return null;
    }
    const sel = this.s.selectedId.peek();
    const device = list.find((d) => d.id === sel) ?? defaultChoice(list);
    if (!device) {
      this.lastList = list;
      batch(() => {
        this.s.devices.value = list;
        this.s.selectedId.value = null;
        this.s.error.value = ERR_MIC_UNAVAILABLE;
      });
      return null;
    }
    try {
      await invoke('select_mic_device', { deviceId: device.is_default ? '' : device.id });
    } catch (e) {
      this.s.error.value = errorText(e);
      return null;
    }
    this.lastList = list;
    batch(() => {
      this.s.selectedId.value = device.id;
      if (!sameDevices(this.s.devices.peek(), list)) this.s.devices.value = list;
      this.s.error.value = null;
    });
    return device;
  }

  // --- presence ---------------------------------------------------------------

  private knownDevice(): string | null {
    return this.captureDevice?.id ?? this.s.selectedId.peek();
  }

  // The presence timer runs only while a check can do something (capturing or
  // disconnected): an idle page must not wake every two seconds for nothing.
  // It keeps its pace across a change between the two.
  private followPresence(): () => void {
    return effect(() => {
      const due = this.s.captureState.value === 'capturing' || this.s.disconnected.value;
      if (due && !this.presenceTimer) {
        this.presenceTimer = setInterval(() => void this.presenceTick(), PRESENCE_CHECK_MS);
      } else if (!due && this.presenceTimer) {
        clearInterval(this.presenceTimer);
        this.presenceTimer = null;
      }
    });
  }

  private async presenceTick(): Promise<void> {
    const state = this.s.captureState.peek();
    if (this.presenceInFlight || this.knownDevice() === null) return;
    if (state !== 'capturing' && !this.s.disconnected.peek()) return;
    this.presenceInFlight = true;
    try {
      await this.presenceCheck();
    } finally {
      this.presenceInFlight = false;
    }
  }

  // Whether the device in use is still listed; sets the disconnected and
  // reconnected marks as it goes.
  async presenceCheck(): Promise<boolean> {
    const id = this.knownDevice();
    if (id === null) return true;
    let list: MicDevice[];
    try {
      list = readDevices(await invoke('list_mic_devices'));
    } catch {
      return !this.s.disconnected.peek();
    }
    const present = list.some((d) => d.id === id);
    batch(() => {
      const changed = !sameDevices(this.s.devices.peek(), list);
      if (!present && !this.s.disconnected.peek()) {
        this.s.disconnected.value = true;
        this.s.devices.value = list;
      } else if (present && this.s.disconnected.peek() && !this.s.reconnected.peek()) {
        this.s.reconnected.value = true;
        if (changed) this.s.devices.value = list;
      } else if (changed) {
        this.s.devices.value = list;
      }
    });
    return present;
  }

  // --- start --------------------------------------------------------------------

  async startMicCapture(
    sessionId: string,
    onLevel: Channel<AudioLevelEvent>,
    options: StartOptions = {},
  ): Promise<StartOutcome> {
    if (this.stopping) return 'failed';
    const op = options.operation ?? ++this.operation;
    if (op !== this.operation) return 'failed';
    const epoch = this.clientEpoch;
    const c: Capture = { sessionId, generation: ++this.generation, epoch, backendEpoch: null, muted: false, retired: false };
    this.capture = c;
    this.stopTarget = { sessionId, epoch };
    batch(() => {
      this.s.captureState.value = 'starting';
      this.s.error.value = null;
      this.s.controlFailure.value = null;
      this.s.lastResult.value = null;
      this.s.resolutionPendingSessionId.value = null;
    });
    const run = this.runStart(c, op, onLevel, options);
    this.startInProgress = run;
    try {
      return await run;
    } finally {
      if (this.startInProgress === run) this.startInProgress = null;
    }
  }

  private stillCurrent(c: Capture, op: number): boolean {
    return this.clientEpoch === c.epoch && this.capture === c && this.operation === op;
  }

  private async runStart(c: Capture, op: number, onLevel: Channel<AudioLevelEvent>, options: StartOptions): Promise<StartOutcome> {
    await invoke('request_mic_permission').catch(() => {});
    if (!this.stillCurrent(c, op)) return 'failed';
    const device = await this.deviceForStart();
    if (!device) {
      if (this.stillCurrent(c, op)) this.failStart(c, ERR_MIC_UNAVAILABLE, 'device unavailable', options);
      return 'failed';
    }
    if (!this.stillCurrent(c, op)) return 'failed';
    const muted = this.intent;
    const intentVersion = this.intentVersion;
    let raw: unknown;
    try {
      raw = await invoke('start_mic_capture', {
        sessionId: c.sessionId,
        onLevel,
        confirmLive: options.confirmLive === true,
        muted,
      });
    } catch (e) {
      if (this.stillCurrent(c, op)) this.failStart(c, errorText(e), 'start error', options);
      return 'failed';
    }
    const answer = readStartAnswer(raw);
    // A "recording" answer that cannot be read may stand for a live native
    // capture: it is stopped by what is known, the session it was started for.
    const unreadableLive = answer === null && isObject(raw) && raw.kind === 'recording';
    if (!this.stillCurrent(c, op)) {
      // Nobody wants this capture any more: stop what the start reports.
      if (answer?.kind === 'recording') {
        invoke('stop_mic_capture', { sessionId: answer.sessionId, epoch: answer.epoch }).catch(() => {});
      } else if (unreadableLive) invoke('stop_mic_capture', { sessionId: c.sessionId }).catch(() => {});
      return 'failed';
    }
    if (answer?.kind !== 'recording') {
      if (unreadableLive) invoke('stop_mic_capture', { sessionId: c.sessionId }).catch(() => {});
      const kind = answer?.kind ?? 'failedUnverified';
      const text =
        answer?.kind === 'refused'
          ? answer.reason === 'recorderRestartRequired'
            ? ERR_RESTART_FOR_MIC
            : ERR_MIC_BUSY
          : kind === 'failedUnverified'
            ? ERR_MIC_START
            : null;
      this.failStart(c, text, answer?.kind === 'refused' ? 'refused' : kind, options);
      return 'failed';
    }
    c.sessionId = answer.sessionId;
    c.backendEpoch = answer.epoch;
    c.muted = muted;
    this.captureDevice = device;
    if (this.intentVersion !== intentVersion) {
      const applied = await this.applyIntent();
      if (this.clientEpoch !== c.epoch || this.operation !== op) {
        if (!c.retired) invoke('stop_mic_capture', { sessionId: c.sessionId, epoch: c.backendEpoch }).catch(() => {});
        return 'failed';
      }
      if (c.retired || applied === 'failedStopped') return 'retained';
    }
    this.s.captureState.value = 'capturing';
    return 'started';
  }

  private failStart(c: Capture, text: string | null, kind: string, options: StartOptions): void {
    if (this.capture === c) {
      this.capture = null;
      this.captureDevice = null;
    }
    if (this.stopTarget?.sessionId === c.sessionId && this.stopTarget.epoch === c.epoch) this.stopTarget = null;
    batch(() => {
      this.s.captureState.value = 'idle';
      this.s.error.value = text;
      this.s.resolutionPendingSessionId.value = null;
      if (options.registerFailure !== false) this.s.lastResult.value = localFailedResult(kind, text ?? kind);
    });
  }

  // --- mute -------------------------------------------------------------------------

  setMicMuteIntent(muted: boolean): void {
    this.intent = muted;
    this.intentVersion++;
  }

  get muteIntent(): boolean {
    return this.intent;
  }

  // Applies the latest intent to the live capture, one change at a time.
  private applyIntent(): Promise<'noCapture' | 'applied' | 'superseded' | 'failedStopped' | 'failedUnknown'> {
    const failuresAtCall = this.controlFailures;
    const run = async () => {
      if (this.controlFailures !== failuresAtCall) return 'noCapture' as const;
      for (;;) {
        const c = this.capture;
        if (!c || c.backendEpoch === null || c.retired || this.stopping) return 'noCapture' as const;
        const want = this.intent;
        if (c.muted === want) return 'applied' as const;
        const epoch = this.clientEpoch;
        try {
          await invoke('set_mic_capture_muted', { sessionId: c.sessionId, epoch: c.backendEpoch, muted: want });
          c.muted = want;
          this.s.controlFailure.value = null;
        } catch {
          if (this.capture !== c || c.retired || this.stopping || this.clientEpoch !== epoch) return 'noCapture' as const;
          return this.controlFailure(c, want);
        }
      }
    };
    const next = this.muteChain.then(run, run);
    this.muteChain = next.catch(() => {});
    return next;
  }

  // A mute change failed: the capture is stopped rather than left in a state
  // the user did not ask for.
  private async controlFailure(c: Capture, muting: boolean): Promise<'superseded' | 'failedStopped' | 'failedUnknown'> {
    c.muted = null;
    this.intent = false;
    const epoch = this.clientEpoch;
    const stopGeneration = this.stopGeneration;
    let stopped = false;
    try {
      await invoke('stop_mic_capture', { sessionId: c.sessionId, epoch: c.backendEpoch });
      stopped = true;
    } catch {
      stopped = false;
    }
    if (this.clientEpoch !== epoch || this.stopGeneration !== stopGeneration) return 'superseded';
    if (stopped) {
      c.retired = true;
      if (this.capture === c) {
        this.capture = null;
        this.captureDevice = null;
      }
    }
    const result = stopped ? 'failedStopped' : 'failedUnknown';
    this.controlFailures++;
    this.lastControlFailure = result;
    batch(() => {
      this.s.controlFailure.value = { muting, retired: stopped };
      if (stopped) {
        this.s.captureState.value = 'idle';
        this.s.error.value = ERR_MUTE_STOPPED;
      }
    });
    return result;
  }

  async setMicCaptureMuted(muted: boolean): Promise<MuteOutcome> {
    this.setMicMuteIntent(muted);
    const version = this.intentVersion;
    const epoch = this.clientEpoch;
    const stopGeneration = this.stopGeneration;
    const failures = this.controlFailures;
    const superseded = () =>
      this.intentVersion !== version || this.clientEpoch !== epoch || this.stopGeneration !== stopGeneration || this.stopping;
    if (this.startInProgress) await this.startInProgress.catch(() => {});
    if (superseded()) return 'superseded';
    if (this.controlFailures !== failures) return this.lastControlFailure!;
    const r = await this.applyIntent();
    if (r === 'superseded' || superseded()) return 'superseded';
    if (r !== 'noCapture') return r;
    return this.stopTarget ? 'retained' : 'idle';
  }

  // --- stop ---------------------------------------------------------------------------

  async stopMicCapture(options: { register?: boolean; epoch?: number } = {}): Promise<void> {
    const register = options.register !== false;
    if (register && this.stopping) return;
    const c = this.capture;
    if (!c && !this.stopTarget) {
      this.s.captureState.value = 'idle';
      this.captureDevice = null;
      return;
    }
    const sessionId = c?.sessionId ?? this.stopTarget!.sessionId;
    const args = options.epoch === undefined ? { sessionId } : { sessionId, epoch: options.epoch };
    if (!register) {
      if (c) c.retired = true;
      this.s.captureState.value = 'idle';
      await invoke('stop_mic_capture', args).catch(() => {});
      if (c && this.capture === c) {
        this.capture = null;
        this.captureDevice = null;
      }
      return;
    }
    if (c) c.retired = true;
    this.stopping = true;
    this.intentVersion++;
    this.stopGeneration++;
    this.invalidateMicCaptureOperations();
    this.capture = null;
    this.s.captureState.value = 'stopping';
    const epoch = this.clientEpoch;
    const target = this.stopTarget;
    try {
      await this.presenceCheck();
      let r = this.readStop(await invoke('stop_mic_capture', args));
      if (r.disposition?.kind === 'provisional' && this.clientEpoch === epoch) {
        batch(() => {
          this.s.captureState.value = 'resolving';
          this.s.resolutionPendingSessionId.value = sessionId;
        });
      }
      for (let i = 0; i < RESOLUTION_POLLS && r.disposition?.kind === 'provisional' && this.clientEpoch === epoch; i++) {
        await sleep(RESOLUTION_POLL_MS);
        r = this.readStop(await invoke('get_mic_capture_resolution', { sessionId }));
      }
      const timedOut = r.disposition?.kind === 'provisional';
      if (timedOut) r = localFailedResult('resolution timed out', ERR_NOT_FINALIZED);
      if (this.clientEpoch === epoch) {
        batch(() => {
          this.s.captureState.value = 'idle';
          this.s.lastResult.value = r;
          this.s.resolutionPendingSessionId.value = timedOut ? sessionId : null;
          this.s.error.value = r.error;
        });
      }
    } catch (e) {
      if (this.clientEpoch === epoch) {
        const text = errorText(e);
        batch(() => {
          this.s.captureState.value = 'idle';
          this.s.error.value = text;
          this.s.resolutionPendingSessionId.value = null;
          this.s.lastResult.value = localFailedResult('stop error', text);
        });
      }
    } finally {
      if (this.clientEpoch === epoch) {
        if (this.stopTarget === target) this.stopTarget = null;
        this.stopping = false;
        this.captureDevice = null;
      }
    }
  }

  private readStop(v: unknown): MicStopResult {
    const r = readStopAnswer(v);
    if (!r) throw 'invalid microphone stop answer';
    return r;
  }

  async refreshMicResolution(sessionId: string): Promise<MicStopResult | null> {
    const epoch = this.clientEpoch;
    let r: MicStopResult | null;
    try {
      r = readStopAnswer(await invoke('get_mic_capture_resolution', { sessionId }));
    } catch {
      return null;
    }
    if (!r || this.clientEpoch !== epoch) return null;
    const provisional = r.disposition?.kind === 'provisional';
    if (!provisional && this.stopTarget?.sessionId === sessionId && this.stopTarget.epoch === epoch) this.stopTarget = null;
    batch(() => {
      this.s.lastResult.value = r;
      this.s.resolutionPendingSessionId.value = provisional ? sessionId : null;
      this.s.error.value = r!.error;
    });
    return r;
  }

  // --- claims and resets -------------------------------------------------------------------

  claimMicRecovery(): number | null {
    if (this.stopping || this.claim !== null) return null;
    this.claim = ++this.operation;
    return this.claim;
  }

  releaseMicRecovery(op: number): void {
    if (this.claim === op) this.claim = null;
  }

  invalidateMicCaptureOperations(): void {
    this.operation++;
    this.claim = null;
  }

  resetMicDisconnected(): void {
    batch(() => {
      this.s.disconnected.value = false;
      this.s.reconnected.value = false;
    });
  }

  // A new session, or back to setup: every older answer is void.
  resetMicSession(): void {
    this.clientEpoch++;
    this.operation++;
    this.capture = null;
    this.stopTarget = null;
    this.captureDevice = null;
    this.claim = null;
    this.stopping = false;
    this.intent = false;
    this.intentVersion++;
    batch(() => {
      this.s.captureState.value = 'idle';
      this.s.controlFailure.value = null;
      this.s.lastResult.value = null;
      this.s.resolutionPendingSessionId.value = null;
      this.s.error.value = null;
      this.s.disconnected.value = false;
      this.s.reconnected.value = false;
    });
  }
}
