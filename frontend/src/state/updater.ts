// The updater's state machine: looks for a new version at start and every 12
// hours, downloads it at once, and installs it and relaunches on the user's
// word. Every step is reported (telemetry and a breadcrumb; failures also as
// errors). An event that the table does not allow is warned about and ignored.
import { signal } from '@preact/signals';
import * as Sentry from '@sentry/browser';
import { errorText } from '../ipc';
import { relaunch } from '../native/process';
import { checkForUpdate, downloadUpdate, installUpdate, type UpdateHandle } from '../native/updater';
import { sendUpdateTelemetry, type TelemetryVersions } from './telemetry';

export type UpdateState =
  | 'idle'
  | 'checking'
  | 'no_update'
  | 'check_failed'
  | 'downloading'
  | 'download_failed'
  | 'signature_invalid'
  | 'ready_to_install'
  | 'installing'
  | 'install_failed'
  | 'relaunching';

export type UpdateEvent =
  | 'check_started'
  | 'no_update_found'
  | 'check_failed'
  | 'download_started'
  | 'download_completed'
  | 'download_failed'
  | 'signature_invalid_detected'
  | 'install_requested'
  | 'install_completed'
  | 'install_failed'
  | 'reset';

// Every pair not listed is invalid. "signature_invalid" and "relaunching"
// accept nothing: a bad signature stops the checks until the next start.
export const TRANSITIONS: Record<UpdateState, Partial<Record<UpdateEvent, UpdateState>>> = {
  idle: { check_started: 'checking' },
  checking: { no_update_found: 'no_update', check_failed: 'check_failed', download_started: 'downloading' },
  no_update: { reset: 'idle' },
  check_failed: { reset: 'idle' },
  downloading: {
    download_completed: 'ready_to_install',
    download_failed: 'download_failed',
    signature_invalid_detected: 'signature_invalid',
  },
  download_failed: { reset: 'idle' },
  signature_invalid: {},
  ready_to_install: { install_requested: 'installing' },
  installing: { install_completed: 'relaunching', install_failed: 'install_failed', install_requested: 'installing' },
  install_failed: { reset: 'idle' },
  relaunching: {},
};

// Telemetry names; "install_requested" and "reset" send nothing.
export const TELEMETRY_NAMES: Partial<Record<UpdateEvent, string>> = {
  check_started: 'update_check_started',
  no_update_found: 'update_check_no_update',
  check_failed: 'update_check_failed',
  download_started: 'update_download_started',
  download_completed: 'update_download_completed',
  download_failed: 'update_download_failed',
  signature_invalid_detected: 'update_signature_invalid',
  install_completed: 'update_install_completed',
  install_failed: 'update_install_failed',
};

const ERROR_EVENTS = new Set<UpdateEvent>(['check_failed', 'download_failed', 'signature_invalid_detected', 'install_failed']);

export const CHECK_INTERVAL_MS = 43_200_000;

export class InvalidTransitionError extends Error {
  constructor(
    readonly state: UpdateState,
    readonly event: UpdateEvent,
  ) {
    super(`Invalid update-state transition: ${state} -> ${event}`);
    this.name = 'InvalidTransitionError';
  }
}

export function nextState(state: UpdateState, event: UpdateEvent): UpdateState {
  const next = TRANSITIONS[state][event];
  if (next === undefined) throw new InvalidTransitionError(state, event);
  return next;
}

// A download failure that the plug-in's signature check caused.
export function isSignatureFailure(error: unknown): boolean {
  const text = errorText(error).toLowerCase();
  return text.includes('signature') || text.includes('verify') || text.includes('invalid sig');
}

export interface UpdaterDeps {
  check(): Promise<UpdateHandle | null>;
  download(rid: number): Promise<number>;
  install(updateRid: number, bytesRid: number): Promise<void>;
  relaunch(): Promise<void>;
  report(event: UpdateEvent, eventType: string, versions: TelemetryVersions, error?: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

function reportStep(event: UpdateEvent, eventType: string, versions: TelemetryVersions, error?: unknown): void {
  if (ERROR_EVENTS.has(event)) {
    Sentry.captureException(error, { tags: { surface: 'updater', stage: 'unknown', event_type: eventType } });
  }
  void sendUpdateTelemetry(eventType, versions);
}

export const defaultUpdaterDeps: UpdaterDeps = {
  check: checkForUpdate,
  download: (rid) => downloadUpdate(rid),
  install: installUpdate,
  relaunch,
  report: reportStep,
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

export class UpdaterMachine {
  readonly state = signal<UpdateState>('idle');
  // The version of the last update found (never shown).
  readonly version = signal<string | null>(null);
  private handle: UpdateHandle | null = null;
  private bytesRid: number | null = null;
  private started = false;
  private timer: unknown = null;

  constructor(private readonly deps: UpdaterDeps = defaultUpdaterDeps) {}

  // The start-up check, once, then one every 12 hours.
  start(): void {
    if (this.started) return;
    this.started = true;
    void this.check();
    this.timer = this.deps.setInterval(() => void this.check(), CHECK_INTERVAL_MS);
  }

  stop(): void {
    if (this.timer !== null) this.deps.clearInterval(this.timer);
    this.timer = null;
  }

  // Applies `event`; false (and a console warning) when the table has no such
  // transition from the current state.
  apply(event: UpdateEvent, error?: unknown): boolean {
    let next: UpdateState;
    try {
      next = nextState(this.state.value, event);
    } catch (e) {
      if (!(e instanceof InvalidTransitionError)) throw e;
      console.warn(`[update] invalid transition ${e.state} via ${e.event}`);
      return false;
    }
    this.state.value = next;
    const eventType = TELEMETRY_NAMES[event];
    if (eventType) {
      const versions: TelemetryVersions = this.handle
        ? { from_version: this.handle.currentVersion, to_version: this.handle.version }
        : {};
      try {
        this.deps.report(event, eventType, versions, error);
      } catch {
        // Reporting never stops an update step.
      }
    }
    return true;
  }

  async check(): Promise<void> {
    const s = this.state.value;
    if (s === 'checking' || s === 'downloading' || s === 'installing') return;
    if (s === 'no_update' || s === 'check_failed' || s === 'download_failed') this.apply('reset');
    if (this.state.value !== 'idle') return;

    this.apply('check_started');
    let update: UpdateHandle | null;
    try {
      update = await this.deps.check();
    } catch (e) {
      this.apply('check_failed', e);
      return;
    }
    if (!update) {
      this.apply('no_update_found');
      return;
    }
    this.handle = update;
    this.version.value = update.version;
    this.bytesRid = null;
    this.apply('download_started');
    try {
      this.bytesRid = await this.deps.download(update.rid);
    } catch (e) {
      this.apply(isSignatureFailure(e) ? 'signature_invalid_detected' : 'download_failed', e);
      return;
    }
    this.apply('download_completed');
  }

  async restartNow(): Promise<void> {
    if (this.state.value !== 'ready_to_install') return;
    const handle = this.handle;
    if (!handle || this.bytesRid === null) {
      console.warn('[update] restartNow called with no update handle');
      return;
    }
    this.apply('install_requested');
    try {
      await this.deps.install(handle.rid, this.bytesRid);
      this.apply('install_completed');
      await this.deps.relaunch();
    } catch (e) {
      this.apply('install_failed', e);
    }
  }

  async tryAgain(): Promise<void> {
    if (this.state.value !== 'install_failed') return;
    this.handle = null;
    this.bytesRid = null;
    this.apply('reset');
    await this.check();
  }
}
