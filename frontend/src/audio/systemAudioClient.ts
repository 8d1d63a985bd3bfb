// The page's half of the native system-audio protocol: one capture per
// recording session under a capture request identifier of its own, its truth
// messages, its stop with retries, the acknowledgement and retirement of its
// terminal record, and the cleanup record that makes the next start of the
// application reconcile a capture whose stop could not be confirmed (kept and
// reconciled in ./cleanupRecord). Every
// answer is checked first (./checks); late answers are dropped by the
// generation, the current attempt, the epoch binding and the identifier.
import { batch, signal, type ReadonlySignal } from '@preact/signals';
import { Channel, errorText, invoke, protocolPlatform } from '../ipc';
import { isObject, isText } from '../guards';
import { onWindowFocus } from '../native/window';
import {
  checkStartOutcome,
  checkStopAnswer,
  checkTerminal,
  checkTruthMessage,
  clientPlatform,
  localFailure,
  namesAttempt,
  terminalRecord,
  type Admission,
  type CheckedTerminal,
  type Disposition,
  type LossReason,
  type Platform,
  type StopResult,
} from './checks';
import {
  EarlierRun,
  ERR_RESTART_TO_RESOLVE,
  pageCleanupStore,
  type CleanupDiagnostic,
  type CleanupRecord,
  type CleanupStore,
} from './cleanupRecord';

export interface PermissionStatus {
  screen_recording: boolean;
  was_previously_granted: boolean;
}

export type CaptureState = 'idle' | 'starting' | 'capturing' | 'stopping';

// A level message of a capture's level channel.
export interface AudioLevelEvent {
  stream: 'system' | 'mic';
  level: number;
  peak: number;
}

// What is known of the current attempt.
export interface SystemTruth {
  captureRequestId: string;
  generation: number;
  epoch: number | null;
  platform: Platform;
  admission: Admission | null;
  firstPacket: { silent: boolean } | null;
  loss: { reason: LossReason } | null;
  terminal: { terminalId: string; disposition: Disposition; lossReason: LossReason | null } | null;
}

export const STOP_RETRY_MS = 50;
export const STOP_GIVE_UP_MS = 3000;

export const ERR_NOT_PERSISTED = 'System-audio cleanup could not be persisted. Restart Tollivance.';
export const ERR_LOCK_UNAVAILABLE = 'Restart Tollivance before retrying system audio.';
export const ERR_NOT_CLEARED = 'System-audio cleanup could not be cleared. Restart Tollivance.';
export const ERR_AWAITING_SETTLEMENT = 'System-audio start is already awaiting settlement.';

type DiagnosticEvent =
  | CleanupDiagnostic
  | { event: 'start_blocked_frontend'; captureRequestId: string; reason: 'restart_required' }
  | {
      event: 'start_invoke_decode';
      captureRequestId: string;
      outcome: 'waiting' | 'recording' | 'terminal' | 'rejected' | 'invalid';
    }
  | { event: 'start_invoke_error'; captureRequestId: string };

class Completion {
  readonly promise: Promise<void>;
  resolve!: () => void;
  constructor() {
    this.promise = new Promise((r) => (this.resolve = r));
  }
}

interface CaptureAttempt {
  captureRequestId: string;
  sessionId: string;
  generation: number;
  epoch: number | null;
  stopRequested: boolean;
  cleanupOnly: boolean;
  startSettled: boolean;
  // start_capture failed or was rejected: the native side admitted nothing.
  notAdmitted: boolean;
  terminalId: string | null;
  nativeTerminalId: string | null;
  nativeTerminal: StopResult | null;
  terminalRetired: boolean;
  invalidTerminalRetired: boolean;
  stopCompletion: Completion | null;
  stopInFlight: boolean;
  invalidStopFirstSeen: number | null;
  invalidStopDeadline: number | null;
  invalidStopTimer: ReturnType<typeof setTimeout> | null;
  // The attempt's truth channel, open while the attempt is current or retained.
  truth: Channel<unknown> | null;
}

// How a terminal delivery ended; a failed acknowledgement or retirement
// carries the command's error text.
type Delivery = { kind: 'accepted' } | { kind: 'refused' } | { kind: 'failed'; text: string };

// Which answer carried a terminal, for what a failed acknowledgement does.
type Carrier = 'start' | 'stop' | 'truth';

export interface SystemAudioClientOptions {
  store?: CleanupStore;
  platform?: Platform;
  newId?: () => string;
}

export class SystemAudioClient {
  // Written here only; the rest of the page reads them.
  private readonly s = {
    permission: signal<PermissionStatus | null>(null),
    permissionLoading: signal(true),
    captureState: signal<CaptureState>('idle'),
    lastResult: signal<CheckedTerminal | null>(null),
    error: signal<string | null>(null),
    systemFirstPacketObserved: signal(false),
    systemTruth: signal<SystemTruth | null>(null),
    restartRequired: signal(false),
    restartInProgress: signal(false),
  };
  // The last check_permission answer; null until one arrived.
  readonly permission: ReadonlySignal<PermissionStatus | null> = this.s.permission;
  // True until the first check_permission has answered or failed.
  readonly permissionLoading: ReadonlySignal<boolean> = this.s.permissionLoading;
  readonly captureState: ReadonlySignal<CaptureState> = this.s.captureState;
  // The checked terminal of the current attempt once it is settled.
  readonly lastResult: ReadonlySignal<CheckedTerminal | null> = this.s.lastResult;
  // A text for the user.
  readonly error: ReadonlySignal<string | null> = this.s.error;
  readonly systemFirstPacketObserved: ReadonlySignal<boolean> = this.s.systemFirstPacketObserved;
  readonly systemTruth: ReadonlySignal<SystemTruth | null> = this.s.systemTruth;
  // New captures are refused until the cleanup is cleared.
  readonly restartRequired: ReadonlySignal<boolean> = this.s.restartRequired;
  readonly restartInProgress: ReadonlySignal<boolean> = this.s.restartInProgress;
  readonly platform: Platform;

  private readonly store: CleanupStore;
  private readonly newId: () => string;
  private generation = 0;
  private current: CaptureAttempt | null = null;
  private readonly retained = new Map<string, CaptureAttempt>();
  // The cleanup in force could not be stored, read or cleared.
  private persistenceFailed = false;
  private enabled = false;
  private unlistenFocus: (() => Promise<void>) | null = null;
  // The check_permission in flight, if any.
  private permissionRead: Promise<void> | null = null;
  // The read readPermissionAgain has queued behind the one in flight.
  private queuedRead: Promise<void> | null = null;
  private disposed = false;
  // The record an earlier run of the application left, if any.
  private readonly earlierRun: EarlierRun;

  constructor(options: SystemAudioClientOptions = {}) {
    this.store = options.store ?? pageCleanupStore;
    this.platform = options.platform ?? clientPlatform(protocolPlatform());
    this.newId = options.newId ?? (() => crypto.randomUUID());
    this.earlierRun = new EarlierRun({
      store: this.store,
      diagnostic: (event) => this.diagnostic(event),
      block: (error, idle) =>
        batch(() => {
          this.s.restartRequired.value = true;
          if (idle) this.s.captureState.value = 'idle';
          this.s.error.value = error;
        }),
      setPersistenceFailed: (failed) => (this.persistenceFailed = failed),
      restore: (rec) => this.restore(rec),
      clearRecord: (captureRequestId) => this.clearRecord(captureRequestId),
      unblocked: () => this.unblocked(),
      restartRequired: () => this.restartRequired.value,
      clearError: (text) => {
        if (this.error.value === text) this.s.error.value = null;
      },
    });
  }

  get cleanupPersistenceFailed(): boolean {
    return this.persistenceFailed;
  }

  // Reads the cleanup record once, reconciles or disposes of it, and follows
  // window focus for the permission.
  async start(): Promise<void> {
    const focus = onWindowFocus((focused) => {
      if (focused && this.enabled) void this.checkPermission(false);
    });
    focus.then(
      (u) => (this.disposed ? void u() : (this.unlistenFocus = u)),
      () => {},
    );
    await this.earlierRun.load();
  }

  async dispose(): Promise<void> {
    this.disposed = true;
    this.enabled = false;
    const u = this.unlistenFocus;
    this.unlistenFocus = null;
    await u?.();
  }

  // The client is enabled while screen access is armed.
  setEnabled(enabled: boolean): void {
    const becameEnabled = enabled && !this.enabled;
    this.enabled = enabled;
    if (becameEnabled) void this.checkPermission(true);
  }

  // Settles once the permission has been read: joins the read in flight, or
  // starts one.
  readPermission = (): Promise<void> => this.permissionRead ?? this.checkPermission(false);

  // Settles once a read begun after this call has answered. The read in flight
  // may have begun before what the caller waits for (a sound server started
  // since), so another follows it, never beside it: it joins a read begun
  // meanwhile, or starts one. Calls while it waits share it.
  readPermissionAgain = (): Promise<void> => {
    if (this.queuedRead) return this.queuedRead;
    const inFlight = this.permissionRead;
    if (!inFlight) return this.checkPermission(false);
    const queued = inFlight.then(() => {
      this.queuedRead = null;
      return this.readPermission();
    });
    this.queuedRead = queued;
    return queued;
  };

  private checkPermission(first: boolean): Promise<void> {
    const read = this.askPermission(first).finally(() => {
      if (this.permissionRead === read) this.permissionRead = null;
    });
    this.permissionRead = read;
    return read;
  }

  private async askPermission(first: boolean): Promise<void> {
    try {
      const answer = await invoke('check_permission');
      // An answer of another shape counts as a failed check.
      const { screen_recording, was_previously_granted } = isObject(answer) ? answer : {};
      if (typeof screen_recording === 'boolean' && typeof was_previously_granted === 'boolean') {
        this.s.permission.value = { screen_recording, was_previously_granted };
      }
    } catch {
      // A failed check keeps the last status.
    } finally {
      if (first) this.s.permissionLoading.value = false;
    }
  }

  openSettings = async (): Promise<void> => {
    try {
      await invoke('open_screen_recording_settings');
    } catch (e) {
      this.s.error.value = errorText(e);
    }
  };

  restartApp = async (): Promise<void> => {
    this.s.restartInProgress.value = true;
    const marked = this.earlierRun.markRestart();
    try {
      await invoke('restart_app');
    } catch (e) {
      if (marked) this.store.unmarkRestart();
      batch(() => {
        this.s.restartInProgress.value = false;
        this.s.error.value = errorText(e);
      });
    }
  };

  // --- starts -------------------------------------------------------------

  startCapture(sessionId: string, onLevel: Channel<AudioLevelEvent>): void {
    const captureRequestId = this.newId();
    if (this.restartRequired.value) {
      this.diagnostic({ event: 'start_blocked_frontend', captureRequestId, reason: 'restart_required' });
      const local = localFailure(captureRequestId, this.platform, 'restart required while native cleanup remains unresolved');
      batch(() => {
        this.s.lastResult.value = local;
        this.s.systemTruth.value = fold(this.systemTruth.value, this.generation, null, local);
        this.s.captureState.value = 'idle';
        this.s.error.value = ERR_RESTART_TO_RESOLVE;
        this.s.restartRequired.value = true;
      });
      return;
    }
    const cur = this.currentAttempt();
    if (cur && cur.terminalId === null) {
      this.s.error.value = ERR_AWAITING_SETTLEMENT;
      return;
    }
    const a = newAttempt(captureRequestId, sessionId, this.generation);
    this.current = a;
    if (cur) this.release(cur);
    batch(() => {
      this.s.captureState.value = 'starting';
      this.s.lastResult.value = null;
      this.s.error.value = null;
      this.s.systemFirstPacketObserved.value = false;
      this.s.systemTruth.value = emptyTruth(a, this.platform);
    });
    const onTruth = (a.truth = new Channel<unknown>((m) => void this.onTruth(m)));
    invoke('start_capture', { captureRequestId, sessionId, onLevel, onTruth }).then(
      (answer) => this.onStartAnswer(a, answer),
      (e) => this.onStartFailed(a, errorText(e)),
    );
  }

  private async onStartAnswer(a: CaptureAttempt, answer: unknown): Promise<void> {
    a.startSettled = true;
    const c = checkStartOutcome(answer, a.captureRequestId, a.sessionId, this.platform);
    this.diagnostic({
      event: 'start_invoke_decode',
      captureRequestId: a.captureRequestId,
      outcome: c.kind === 'legacyLive' ? 'recording' : c.kind,
    });
    const admitted = c.kind === 'waiting' || c.kind === 'recording' || c.kind === 'legacyLive';

    if (!this.isCurrent(a)) {
      if (admitted) {
        bind(a, c.epoch);
        this.markCleanupOnly(a);
        this.runStop(a);
      } else if (c.kind === 'terminal') {
        await this.deliverFrom(a, c.terminal, 'start');
      } else if (namesAttempt(answer, a.captureRequestId)) {
        this.markCleanupOnly(a);
        this.runStop(a);
      }
      return;
    }
    if (a.terminalId !== null && !a.cleanupOnly) return;
    if (c.kind === 'terminal') {
      await this.deliverFrom(a, c.terminal, 'start');
      return;
    }
    if (c.kind === 'rejected' && c.restartRequired) {
      if (c.reason === 'processLockUnavailable') this.lockUnavailable(a);
      else this.restartRequiredFor(a, 'native quarantine is exhausted');
      return;
    }
    if (c.kind === 'invalid' && namesAttempt(answer, a.captureRequestId)) {
      this.markCleanupOnly(a);
      this.publish(a, this.local(a, 'invalid start response'), 'invalid start response');
      complete(a);
      this.runStop(a);
      return;
    }
    if (c.kind === 'rejected' || c.kind === 'invalid') {
      a.notAdmitted = c.kind === 'rejected';
      if (c.kind === 'rejected' && a.stopRequested) {
        this.publish(a, this.local(a, 'stopped before native admission'), null);
      } else {
        this.publish(a, this.local(a, 'invalid or rejected start'), 'capture could not start');
      }
      complete(a);
      return;
    }
    if (!bind(a, c.epoch)) return;
    const t = this.systemTruth.value;
    if (t && belongsTo(t, a) && (t.epoch === null || t.epoch === c.epoch)) {
      this.s.systemTruth.value = { ...t, epoch: c.epoch, admission: c.kind };
    }
    if (a.stopRequested || a.cleanupOnly) this.runStop(a);
    else if (c.kind !== 'waiting') this.s.captureState.value = 'capturing';
  }

  private onStartFailed(a: CaptureAttempt, text: string): void {
    a.startSettled = true;
    a.notAdmitted = a.epoch === null;
    this.diagnostic({ event: 'start_invoke_error', captureRequestId: a.captureRequestId });
    this.publish(a, this.local(a, text), text);
    complete(a);
  }

  // --- truth messages -------------------------------------------------------

  private async onTruth(message: unknown): Promise<void> {
    const a = this.currentAttempt();
    if (!a) {
      if (isObject(message) && message.kind === 'terminal' && isText(message.captureRequestId)) {
        const r = this.retained.get(message.captureRequestId);
        if (r) await this.deliver(r, checkTerminal(message.result, r.captureRequestId, this.platform));
      }
      return;
    }
    const c = checkTruthMessage(message, a.captureRequestId, this.platform);
    if (c.kind === 'invalid') {
      if (!namesAttempt(message, a.captureRequestId)) return;
      this.markCleanupOnly(a);
      this.publish(a, this.local(a, 'invalid truth event'), 'invalid truth event');
      this.runStop(a);
      return;
    }
    if (c.kind === 'terminal') {
      const d = await this.deliver(a, c.terminal);
      if (d.kind === 'refused') {
        this.markCleanupOnly(a);
        this.publish(a, this.local(a, 'truth terminal did not match the retained epoch'), 'truth terminal could not be confirmed');
        this.runStop(a);
      }
      return;
    }
    if (!bind(a, c.epoch)) return;
    if (a.terminalId !== null) {
      if (a.cleanupOnly) this.runStop(a);
      return;
    }
    const t = this.systemTruth.value;
    if (t && belongsTo(t, a) && (t.epoch === null || t.epoch === c.epoch) && t.terminal === null) {
      this.s.systemTruth.value =
        c.kind === 'firstPacket'
          ? { ...t, epoch: c.epoch, firstPacket: t.loss ? t.firstPacket : { silent: c.silent } }
          : { ...t, epoch: c.epoch, loss: { reason: c.reason } };
    }
    if (c.kind === 'firstPacket') {
      this.s.systemFirstPacketObserved.value = true;
      if (this.platform === 'windows' && !a.stopRequested) this.s.captureState.value = 'capturing';
    }
    if (a.stopRequested || a.cleanupOnly) this.runStop(a);
  }

  // --- terminals --------------------------------------------------------------

  // Delivers a terminal that came with a command's answer; a failed
  // acknowledgement is handled as a failure of that command.
  private async deliverFrom(a: CaptureAttempt, checked: CheckedTerminal, carrier: Carrier): Promise<Delivery> {
    const d = await this.deliver(a, checked);
    if (d.kind === 'failed') {
      if (carrier === 'start') this.onStartFailed(a, d.text);
      else if (carrier === 'stop') this.onStopFailed(a, d.text);
    }
    return d;
  }

  private async deliver(a: CaptureAttempt, checked: CheckedTerminal): Promise<Delivery> {
    if (checked.kind === 'validated') {
      const rec = checked.result.result;
      if (!bind(a, rec.epoch!)) return { kind: 'refused' };
      if (a.nativeTerminalId !== null) {
        if (rec.terminalId !== a.nativeTerminalId) return { kind: 'refused' };
        complete(a);
        return { kind: 'accepted' };
      }
      this.publish(a, checked, null);
      a.nativeTerminalId = rec.terminalId;
      a.nativeTerminal = rec;
      try {
        await invoke('ack_terminal', terminalArgs(a, rec));
        if (a.cleanupOnly || !this.isCurrent(a)) await this.retire(a);
      } catch (e) {
        return { kind: 'failed', text: errorText(e) };
      }
    } else {
      if (a.invalidTerminalRetired) {
        complete(a);
        return { kind: 'accepted' };
      }
      this.publish(a, checked, null);
      a.invalidTerminalRetired = true;
      invoke('retire_invalid_terminal_delivery', { captureRequestId: a.captureRequestId, sessionId: a.sessionId }).catch(
        () => {},
      );
    }
    if (a.cleanupOnly) this.clearCleanup(a);
    else if (!this.isCurrent(a)) {
      this.retained.delete(a.captureRequestId);
      this.release(a);
    }
    complete(a);
    return { kind: 'accepted' };
  }

  // Retires the acknowledged native terminal; throws the command's error.
  private async retire(a: CaptureAttempt): Promise<void> {
    const rec = a.nativeTerminal;
    if (!rec || a.terminalRetired) return;
    await invoke('retire_terminal', terminalArgs(a, rec));
    a.terminalRetired = true;
  }

  // Retires the current session's acknowledged terminal, so that the reset
  // that ends the session sends no further stop. Answers whether the
  // session's native terminal is retired.
  retireSessionTerminal = async (): Promise<boolean> => {
    const a = this.currentAttempt();
    if (!a?.nativeTerminal) return false;
    try {
      await this.retire(a);
    } catch {
      // Left unretired: the reset's stop replays it and nothing else happens.
    }
    return a.terminalRetired;
  };

  private publish(a: CaptureAttempt, checked: CheckedTerminal, error: string | null): boolean {
    if (!this.isCurrent(a) || a.terminalId !== null) return false;
    if (checked.kind === 'validated' && !bind(a, checked.result.result.epoch!)) return false;
    a.terminalId = terminalRecord(checked).terminalId;
    a.startSettled = true;
    batch(() => {
      this.s.captureState.value = 'idle';
      this.s.lastResult.value = checked;
      this.s.error.value = error;
      this.s.systemFirstPacketObserved.value = false;
      this.s.systemTruth.value = fold(this.systemTruth.value, a.generation, a.epoch, checked);
    });
    return true;
  }

  // --- stops ------------------------------------------------------------------

  stopCapture = async (): Promise<void> => {
    const a = this.currentAttempt();
    if (!a) return;
    if (a.stopRequested) {
      await a.stopCompletion?.promise;
      return;
    }
    a.stopRequested = true;
    const done = new Completion();
    a.stopCompletion = done;
    if (a.terminalId === null) this.s.captureState.value = 'stopping';
    this.runStop(a);
    await done.promise;
  };

  private runStop(a: CaptureAttempt): void {
    if (a.stopInFlight) return;
    a.stopInFlight = true;
    invoke('stop_capture', { args: { captureRequestId: a.captureRequestId, epoch: a.epoch } }).then(
      (answer) => {
        a.stopInFlight = false;
        void this.onStopAnswer(a, answer);
      },
      (e) => {
        a.stopInFlight = false;
        this.onStopFailed(a, errorText(e));
      },
    );
  }

  private async onStopAnswer(a: CaptureAttempt, answer: unknown): Promise<void> {
    const c = checkStopAnswer(answer, a.captureRequestId, a.epoch, this.platform);
    if (c.kind === 'invalid') {
      this.unconfirmed(a, 'invalid stop response', 'invalid stop response');
      return;
    }
    if (c.kind === 'terminal') {
      const d = await this.deliverFrom(a, c.terminal, 'stop');
      if (d.kind === 'refused') this.unusable(a, 'stop terminal did not match the retained epoch');
      return;
    }
    switch (c.reason) {
      case 'noMatch':
        // Before the start has answered, its answer runs the stop again.
        if (a.epoch === null && !a.startSettled) return;
        this.unconfirmed(a, 'stop became stale: noMatch', 'stop could not be confirmed');
        return;
      case 'retired':
        this.publish(a, this.local(a, 'stop was already retired'), 'stop could not be confirmed');
        if (a.cleanupOnly) this.clearCleanup(a);
        complete(a);
        return;
      case 'restartRequired':
        this.restartRequiredFor(a, 'native requested restart-required cleanup');
        return;
    }
  }

  private onStopFailed(a: CaptureAttempt, text: string): void {
    this.unconfirmed(a, text, text);
  }

  // A stop answer that settles nothing: a cleanup-only attempt tries again, any
  // other one ends with a local record.
  private unconfirmed(a: CaptureAttempt, detail: string, error: string): void {
    if (a.cleanupOnly) {
      this.unusable(a, detail);
      return;
    }
    this.publish(a, this.local(a, detail), error);
    complete(a);
  }

  private unusable(a: CaptureAttempt, detail: string): void {
    this.markCleanupOnly(a);
    this.publish(a, this.local(a, detail), detail);
    const now = Date.now();
    if (a.invalidStopFirstSeen === null) {
      a.invalidStopFirstSeen = now;
      a.invalidStopDeadline ??= now + STOP_GIVE_UP_MS;
    }
    const deadline = a.invalidStopDeadline!;
    if (now >= deadline) {
      this.restartRequiredFor(a, detail);
      return;
    }
    cancelRetry(a);
    a.invalidStopTimer = setTimeout(
      () => {
        a.invalidStopTimer = null;
        this.runStop(a);
      },
      Math.min(STOP_RETRY_MS, deadline - now),
    );
  }

  // --- restart required, cleanup ------------------------------------------------

  private restartRequiredFor(a: CaptureAttempt, detail: string): void {
    cancelRetry(a);
    const record: CleanupRecord = {
      captureRequestId: a.captureRequestId,
      sessionId: a.sessionId,
      nativeEpoch: a.epoch,
      invalidStopDeadline: a.invalidStopDeadline ?? Date.now(),
      lastInvalidStop: detail,
      state: 'restartRequired',
    };
    this.markCleanupOnly(a);
    const written = this.store.write(record);
    this.persistenceFailed = !written;
    const wasCurrent = this.dropCurrent(a);
    this.retained.set(a.captureRequestId, a);
    this.settleBlocked(a, wasCurrent, detail, written ? ERR_RESTART_TO_RESOLVE : ERR_NOT_PERSISTED);
  }

  private lockUnavailable(a: CaptureAttempt): void {
    cancelRetry(a);
    const wasCurrent = this.dropCurrent(a);
    this.release(a);
    this.settleBlocked(a, wasCurrent, 'native process lifetime lock is unavailable', ERR_LOCK_UNAVAILABLE);
  }

  // The state after the client was blocked by attempt `a`. The attempt's own
  // result is shown only when it was the current one: a retained attempt never
  // overwrites the result of the attempt the user is recording.
  private settleBlocked(a: CaptureAttempt, wasCurrent: boolean, detail: string, error: string): void {
    batch(() => {
      this.s.restartRequired.value = true;
      this.s.error.value = error;
      if (wasCurrent) {
        this.s.captureState.value = 'idle';
        if (!this.lastResult.value) {
          const local = this.local(a, detail);
          this.s.lastResult.value = local;
          this.s.systemTruth.value = fold(this.systemTruth.value, a.generation, a.epoch, local);
        }
      }
    });
    complete(a);
  }

  private dropCurrent(a: CaptureAttempt): boolean {
    if (!this.isCurrent(a)) return false;
    this.generation++;
    this.current = null;
    return true;
  }

  // Settles a cleanup-only attempt; true when nothing is left to clean up.
  private clearCleanup(a: CaptureAttempt): boolean {
    cancelRetry(a);
    const rec = this.store.record;
    if (rec) {
      const other =
        rec.captureRequestId !== a.captureRequestId ||
        rec.sessionId !== a.sessionId ||
        (rec.nativeEpoch !== null && rec.nativeEpoch !== a.epoch);
      if (other || this.restartInProgress.value) return false;
      if (!this.clearRecord(rec.captureRequestId)) return false;
    }
    this.persistenceFailed = false;
    a.cleanupOnly = false;
    this.retained.delete(a.captureRequestId);
    this.release(a);
    this.unblocked();
    return true;
  }

  // Clears the record in force; a failure leaves the client blocked.
  private clearRecord(captureRequestId: string): boolean {
    const ok = this.store.clear();
    this.diagnostic({ event: 'cleanup_record_clear_result', captureRequestId, outcome: ok ? 'cleared' : 'failed' });
    if (!ok) {
      this.persistenceFailed = true;
      batch(() => {
        this.s.restartRequired.value = true;
        this.s.captureState.value = 'idle';
        this.s.error.value = ERR_NOT_CLEARED;
      });
    }
    return ok;
  }

  private unblocked(): void {
    batch(() => {
      this.s.restartRequired.value = false;
      if (this.error.value === ERR_RESTART_TO_RESOLVE) this.s.error.value = null;
    });
  }

  // --- the record of an earlier run (./cleanupRecord) -----------------------------

  // The attempt of an earlier run's record: stopped, kept for its cleanup only.
  private restore(rec: CleanupRecord): () => boolean {
    const a = newAttempt(rec.captureRequestId, rec.sessionId, this.generation);
    Object.assign(a, {
      epoch: rec.nativeEpoch,
      stopRequested: true,
      cleanupOnly: true,
      startSettled: true,
      invalidStopDeadline: rec.invalidStopDeadline,
    });
    this.current = a;
    this.s.restartRequired.value = true;
    return () => {
      const done = this.clearCleanup(a);
      if (done && this.current === a) this.current = null;
      return done;
    };
  }

  // --- reset ---------------------------------------------------------------------

  reset = (): void => {
    this.generation++;
    const a = this.current;
    this.current = null;
    if (a && !a.terminalRetired) {
      // A start that the native side refused or failed admitted nothing to
      // stop: a stop would only be answered "noMatch" until the client gave up
      // and asked for a restart that no reconcile could then clear.
      if (!(a.notAdmitted && a.epoch === null)) {
        this.retained.set(a.captureRequestId, a);
        this.markCleanupOnly(a);
        this.runStop(a);
      }
    }
    if (a) this.release(a);
    batch(() => {
      this.s.captureState.value = 'idle';
      this.s.lastResult.value = null;
      this.s.error.value = null;
      this.s.systemTruth.value = null;
      this.s.systemFirstPacketObserved.value = false;
    });
  };

  // --- helpers ---------------------------------------------------------------------

  private currentAttempt(): CaptureAttempt | null {
    return this.current && this.current.generation === this.generation ? this.current : null;
  }

  private isCurrent(a: CaptureAttempt): boolean {
    return this.current === a && a.generation === this.generation;
  }

  // Closes the truth channel of an attempt that is neither current nor
  // retained: nothing it could still send is read any more.
  private release(a: CaptureAttempt): void {
    if (this.current === a || this.retained.get(a.captureRequestId) === a) return;
    a.truth?.close();
    a.truth = null;
  }

  private markCleanupOnly(a: CaptureAttempt): void {
    a.cleanupOnly = true;
    a.stopRequested = true;
  }

  private local(a: CaptureAttempt, detail: string): CheckedTerminal {
    return localFailure(a.captureRequestId, this.platform, detail);
  }

  private diagnostic(event: DiagnosticEvent): void {
    invoke('log_system_audio_diagnostic', { event }).catch(() => {});
  }
}

function newAttempt(captureRequestId: string, sessionId: string, generation: number): CaptureAttempt {
  return {
    captureRequestId,
    sessionId,
    generation,
    epoch: null,
    stopRequested: false,
    cleanupOnly: false,
    startSettled: false,
    notAdmitted: false,
    terminalId: null,
    nativeTerminalId: null,
    nativeTerminal: null,
    terminalRetired: false,
    invalidTerminalRetired: false,
    stopCompletion: null,
    stopInFlight: false,
    invalidStopFirstSeen: null,
    invalidStopDeadline: null,
    invalidStopTimer: null,
    truth: null,
  };
}

// An attempt takes the first epoch it hears of and accepts only that one.
function bind(a: CaptureAttempt, epoch: number): boolean {
  if (a.epoch === null) a.epoch = epoch;
  return a.epoch === epoch;
}

const complete = (a: CaptureAttempt) => a.stopCompletion?.resolve();

function cancelRetry(a: CaptureAttempt): void {
  if (a.invalidStopTimer !== null) clearTimeout(a.invalidStopTimer);
  a.invalidStopTimer = null;
}

// Only for the native side's own terminals, which always carry their epoch.
const terminalArgs = (a: CaptureAttempt, rec: StopResult) => ({
  captureRequestId: a.captureRequestId,
  epoch: rec.epoch!,
  terminalId: rec.terminalId,
  sessionId: a.sessionId,
});

const belongsTo = (t: SystemTruth, a: CaptureAttempt) =>
  t.captureRequestId === a.captureRequestId && t.generation === a.generation;

function emptyTruth(a: CaptureAttempt, platform: Platform): SystemTruth {
  return {
    captureRequestId: a.captureRequestId,
    generation: a.generation,
    epoch: null,
    platform,
    admission: null,
    firstPacket: null,
    loss: null,
    terminal: null,
  };
}

// The truth with a checked terminal folded in.
export function fold(
  truth: SystemTruth | null,
  generation: number,
  epoch: number | null,
  checked: CheckedTerminal,
): SystemTruth {
  const r = terminalRecord(checked);
  if (truth?.terminal && truth.captureRequestId === r.captureRequestId && truth.terminal.terminalId === r.terminalId) {
    return truth;
  }
  const same = truth !== null && truth.captureRequestId === r.captureRequestId && truth.generation === generation;
  return {
    captureRequestId: r.captureRequestId,
    generation,
    epoch: epoch ?? r.epoch,
    platform: r.platform,
    admission: same ? truth.admission : null,
    firstPacket: same ? truth.firstPacket : null,
    loss: same ? truth.loss : null,
    terminal: { terminalId: r.terminalId, disposition: r.disposition, lossReason: r.lossReason },
  };
}
