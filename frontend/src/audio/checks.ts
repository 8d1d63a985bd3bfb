// Checks of every answer and message of the native system-audio commands. No
// answer is trusted as it arrives: each becomes a checked value, or a local
// failure record that says what could not be confirmed. Pure functions.
import { isObject, isSafeInteger, isText, type Obj } from '../guards';

export type Platform = 'windows' | 'macos';
export type Compatibility = 'none' | 'macosLegacyF1';
export type Disposition = 'clean' | 'degraded' | 'stoppedBeforeStart' | 'failedUnverified' | 'legacyUnverified';

export const LOSS_REASONS = [
  'initFailed',
  'firstPacketTimeout',
  'stopBeforeStart',
  'dataDiscontinuity',
  'workerExited',
  'workerPanic',
  'endpointChanged',
  'encoderConsumerClosed',
  'shutdownTimeout',
  'encoderFinalizeFailed',
  'probeFailed',
  'unknown',
] as const;
export type LossReason = (typeof LOSS_REASONS)[number];

const PLATFORMS: readonly string[] = ['windows', 'macos'];
const COMPATIBILITIES: readonly string[] = ['none', 'macosLegacyF1'];
const DISPOSITIONS: readonly string[] = ['clean', 'degraded', 'stoppedBeforeStart', 'failedUnverified', 'legacyUnverified'];
const FAILURE_PROBES = ['missing', 'empty', 'malformed', 'parserError'] as const;

export interface SignalStats {
  samples: number;
  nonzeroSamples: number;
  peak: number;
}

export type Probe =
  | { kind: 'valid'; container: string; codec: string; frames: number; bytes: number; durationSecs: number }
  | { kind: (typeof FAILURE_PROBES)[number]; detail: string };

// The terminal record of one capture, as the checks let it through.
export interface StopResult {
  schemaVersion: 1;
  captureRequestId: string;
  terminalId: string;
  epoch: number | null; // null only in a local record
  platform: Platform;
  disposition: Disposition;
  compatibility: Compatibility;
  firstPacketObserved: boolean | null;
  lossReason: LossReason | null;
  encoder: { finalized: boolean; error: string | null };
  probe: Probe;
  path: string | null;
  durationSecs: number;
  bytesWritten: number;
  detail: string | null;
  retainedSignal?: SignalStats | null;
}

export type CheckedTerminal =
  | { kind: 'validated'; result: { kind: Disposition; result: StopResult } }
  | { kind: 'localFailedUnverified'; result: StopResult };

export const MAX_DURATION_SECS = 10_800;
export const MAX_BYTES = 134_217_728;
export const MAX_PROBE_FRAMES = 600_000;
export const LOCAL_TERMINAL_PREFIX = 'local-fu:v1:';
export const LOCAL_PROBE_DETAIL = 'no verified native terminal';

export const isEpochValue = (v: unknown): v is number => isSafeInteger(v) && v >= 1;
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isNullOrText = (v: unknown) => v === null || isText(v);

// The platform the client speaks, from the platform text the native side gave.
export function clientPlatform(text: string): Platform {
  return /mac/i.test(text) ? 'macos' : 'windows';
}

// Whether an answer names this attempt at all (an object with its identifier).
export const namesAttempt = (v: unknown, captureRequestId: string): v is Obj =>
  isObject(v) && v.captureRequestId === captureRequestId;

export function localFailure(captureRequestId: string, platform: Platform, detail: string): CheckedTerminal {
  return {
    kind: 'localFailedUnverified',
    result: {
      schemaVersion: 1,
      captureRequestId,
      terminalId: LOCAL_TERMINAL_PREFIX + captureRequestId,
      epoch: null,
      platform,
      disposition: 'failedUnverified',
      compatibility: 'none',
      firstPacketObserved: platform === 'windows' ? false : null,
      lossReason: 'unknown',
      encoder: { finalized: false, error: detail },
      probe: { kind: 'missing', detail: LOCAL_PROBE_DETAIL },
      path: null,
      durationSecs: 0,
      bytesWritten: 0,
      detail,
    },
  };
}

function hasShape(r: Obj, captureRequestId: string): boolean {
  const enc = r.encoder;
  return (
    r.schemaVersion === 1 &&
    r.captureRequestId === captureRequestId &&
    isText(r.terminalId) &&
    PLATFORMS.includes(r.platform as string) &&
    DISPOSITIONS.includes(r.disposition as string) &&
    COMPATIBILITIES.includes(r.compatibility as string) &&
    (r.lossReason === null || (LOSS_REASONS as readonly unknown[]).includes(r.lossReason)) &&
    isEpochValue(r.epoch) &&
    (r.firstPacketObserved === true || r.firstPacketObserved === false || r.firstPacketObserved === null) &&
    isObject(enc) &&
    typeof enc.finalized === 'boolean' &&
    isNullOrText(enc.error) &&
    isNullOrText(r.path) &&
    isFiniteNumber(r.durationSecs) &&
    r.durationSecs >= 0 &&
    r.durationSecs <= MAX_DURATION_SECS &&
    isSafeInteger(r.bytesWritten) &&
    r.bytesWritten <= MAX_BYTES &&
    isNullOrText(r.detail)
  );
}

const inBytes = (v: unknown): v is number => isSafeInteger(v) && v >= 1 && v <= MAX_BYTES;
const inDuration = (v: unknown): v is number => isFiniteNumber(v) && v > 0 && v <= MAX_DURATION_SECS;

function hasValidProbe(r: StopResult, p: unknown): boolean {
  return (
    isObject(p) &&
    p.kind === 'valid' &&
    p.container === 'webm' &&
    p.codec === 'opus' &&
    isSafeInteger(p.frames) &&
    p.frames >= 1 &&
    p.frames <= MAX_PROBE_FRAMES &&
    inBytes(p.bytes) &&
    p.bytes === r.bytesWritten &&
    inDuration(p.durationSecs) &&
    Math.abs(p.durationSecs - r.durationSecs) <= 0.02
  );
}

const finalizedClean = (r: StopResult) => r.encoder.finalized && r.encoder.error === null;
const unfinalizedWithError = (r: StopResult) => !r.encoder.finalized && isText(r.encoder.error);
const verifiedArtifact = (r: StopResult) =>
  isText(r.path) && inDuration(r.durationSecs) && inBytes(r.bytesWritten) && finalizedClean(r) && hasValidProbe(r, r.probe);
const noArtifact = (r: StopResult) => r.path === null && r.durationSecs === 0 && r.bytesWritten === 0;
const failureProbe = (p: unknown, kinds: readonly string[] = FAILURE_PROBES) =>
  isObject(p) && kinds.includes(p.kind as string) && isText(p.detail);
const missingProbe = (p: unknown) => failureProbe(p, ['missing']);

// platform, compatibility and firstPacketObserved in one key.
const origin = (r: StopResult) => `${r.platform},${r.compatibility},${String(r.firstPacketObserved)}`;
const lossIn = (r: StopResult, ...reasons: LossReason[]) => r.lossReason !== null && reasons.includes(r.lossReason);

// One row per disposition shape the native side may send.
const DISPOSITION_ROWS: Array<{ disposition: Disposition; holds: (r: StopResult) => boolean }> = [
  {
    disposition: 'clean',
    holds: (r) => origin(r) === 'windows,none,true' && r.lossReason === null && verifiedArtifact(r),
  },
  {
    disposition: 'legacyUnverified',
    holds: (r) => origin(r) === 'macos,macosLegacyF1,null' && r.lossReason === null && verifiedArtifact(r),
  },
  {
    disposition: 'degraded',
    holds: (r) =>
      origin(r) === 'windows,none,true' &&
      lossIn(r, 'dataDiscontinuity', 'workerExited', 'workerPanic', 'encoderConsumerClosed', 'endpointChanged') &&
      verifiedArtifact(r),
  },
  {
    disposition: 'stoppedBeforeStart',
    holds: (r) =>
      ['windows,none,false', 'macos,macosLegacyF1,null'].includes(origin(r)) &&
      lossIn(r, 'stopBeforeStart') &&
      finalizedClean(r) &&
      noArtifact(r) &&
      failureProbe(r.probe, ['missing', 'empty']),
  },
  {
    disposition: 'failedUnverified',
    holds: (r) =>
      ['windows,none,false', 'macos,none,null'].includes(origin(r)) &&
      lossIn(r, 'initFailed', 'firstPacketTimeout') &&
      unfinalizedWithError(r) &&
      noArtifact(r) &&
      missingProbe(r.probe),
  },
  {
    disposition: 'failedUnverified',
    holds: (r) =>
      ['windows,none,true', 'windows,none,false', 'macos,none,null'].includes(origin(r)) &&
      lossIn(r, 'shutdownTimeout', 'encoderFinalizeFailed') &&
      unfinalizedWithError(r) &&
      noArtifact(r) &&
      failureProbe(r.probe),
  },
  {
    disposition: 'failedUnverified',
    holds: (r) =>
      ['windows,none,true', 'macos,none,null'].includes(origin(r)) &&
      lossIn(r, 'probeFailed') &&
      finalizedClean(r) &&
      noArtifact(r) &&
      failureProbe(r.probe),
  },
  {
    disposition: 'failedUnverified',
    holds: (r) =>
      origin(r) === 'windows,none,false' &&
      lossIn(r, 'endpointChanged') &&
      unfinalizedWithError(r) &&
      noArtifact(r) &&
      missingProbe(r.probe),
  },
  {
    disposition: 'failedUnverified',
    holds: (r) =>
      origin(r) === 'macos,none,null' && lossIn(r, 'unknown') && unfinalizedWithError(r) && noArtifact(r) && failureProbe(r.probe),
  },
];

// The terminal record a checked terminal holds, native or local.
export const terminalRecord = (c: CheckedTerminal): StopResult => (c.kind === 'validated' ? c.result.result : c.result);

export function checkSignal(v: unknown): SignalStats | null {
  if (!isObject(v)) return null;
  const { samples, nonzeroSamples, peak } = v;
  if (!isSafeInteger(samples) || !isSafeInteger(nonzeroSamples) || nonzeroSamples > samples) return null;
  if (!isFiniteNumber(peak) || peak < 0 || (nonzeroSamples === 0 && peak !== 0)) return null;
  return { samples, nonzeroSamples, peak };
}

export function checkTerminal(record: unknown, captureRequestId: string, platform: Platform): CheckedTerminal {
  if (!isObject(record)) return localFailure(captureRequestId, platform, 'malformed native terminal');
  if (!hasShape(record, captureRequestId)) return localFailure(captureRequestId, platform, 'invalid native terminal');
  const r = record as unknown as StopResult;
  if (!DISPOSITION_ROWS.some((row) => row.disposition === r.disposition && row.holds(r))) {
    return localFailure(captureRequestId, platform, 'native terminal failed its disposition predicate');
  }
  const checked: StopResult = { ...r };
  if ('retainedSignal' in record) checked.retainedSignal = checkSignal(record.retainedSignal);
  return { kind: 'validated', result: { kind: r.disposition, result: checked } };
}

export type Admission = 'waiting' | 'recording' | 'legacyLive';
export type StartRejectReason = 'busy' | 'invalidState' | 'quarantineExhausted' | 'processLockUnavailable';

export type CheckedStart =
  | { kind: 'terminal'; terminal: CheckedTerminal }
  | { kind: 'rejected'; reason: StartRejectReason; restartRequired: boolean }
  | { kind: Admission; epoch: number }
  | { kind: 'invalid' };

const INVALID = { kind: 'invalid' } as const;
const REJECT_REASONS: readonly string[] = ['busy', 'invalidState', 'quarantineExhausted', 'processLockUnavailable'];

export function checkStartOutcome(
  answer: unknown,
  captureRequestId: string,
  sessionId: string,
  platform: Platform,
): CheckedStart {
  if (!namesAttempt(answer, captureRequestId)) return INVALID;
  const a = answer;
  if (a.kind === 'terminal') return { kind: 'terminal', terminal: checkTerminal(a.result, captureRequestId, platform) };
  if (a.kind === 'rejected') {
    if (!REJECT_REASONS.includes(a.reason as string) || typeof a.restartRequired !== 'boolean') return INVALID;
    return { kind: 'rejected', reason: a.reason as StartRejectReason, restartRequired: a.restartRequired };
  }
  if (!isEpochValue(a.epoch) || a.sessionId !== sessionId) return INVALID;
  const shape = `${String(a.platform)},${String(a.compatibility)}`;
  if ((a.kind === 'waiting' || a.kind === 'recording') && shape === 'windows,none') return { kind: a.kind, epoch: a.epoch };
  if (a.kind === 'legacyLive' && shape === 'macos,macosLegacyF1') return { kind: 'legacyLive', epoch: a.epoch };
  return INVALID;
}

const WINDOWS_LOSS: readonly string[] = [
  'initFailed',
  'dataDiscontinuity',
  'workerExited',
  'workerPanic',
  'endpointChanged',
  'encoderConsumerClosed',
  'firstPacketTimeout',
  'shutdownTimeout',
];

export type CheckedTruth =
  | { kind: 'terminal'; terminal: CheckedTerminal }
  | { kind: 'firstPacket'; epoch: number; silent: boolean }
  | { kind: 'lost'; epoch: number; reason: LossReason }
  | { kind: 'invalid' };

export function checkTruthMessage(message: unknown, captureRequestId: string, platform: Platform): CheckedTruth {
  if (!namesAttempt(message, captureRequestId)) return INVALID;
  const m = message;
  if (m.kind === 'terminal') return { kind: 'terminal', terminal: checkTerminal(m.result, captureRequestId, platform) };
  if (!isEpochValue(m.epoch)) return INVALID;
  if (m.kind === 'firstPacket' && PLATFORMS.includes(m.platform as string) && typeof m.silent === 'boolean') {
    return { kind: 'firstPacket', epoch: m.epoch, silent: m.silent };
  }
  if (m.kind === 'lost') {
    const windows = m.platform === 'windows' && WINDOWS_LOSS.includes(m.reason as string);
    const macos = m.platform === 'macos' && m.reason === 'unknown';
    if (windows || macos) return { kind: 'lost', epoch: m.epoch, reason: m.reason as LossReason };
  }
  return INVALID;
}

export type StaleReason = 'retired' | 'restartRequired' | 'noMatch';
export type CheckedStop =
  | { kind: 'terminal'; terminal: CheckedTerminal }
  | { kind: 'stale'; epoch: number | null; reason: StaleReason }
  | { kind: 'invalid' };

export function checkStopAnswer(
  answer: unknown,
  captureRequestId: string,
  retainedEpoch: number | null,
  platform: Platform,
): CheckedStop {
  if (!namesAttempt(answer, captureRequestId)) return INVALID;
  const a = answer;
  if (a.kind === 'terminal') {
    const terminal = checkTerminal(a.result, captureRequestId, platform);
    if (retainedEpoch !== null && terminal.kind === 'validated' && terminal.result.result.epoch !== retainedEpoch) {
      return INVALID;
    }
    return { kind: 'terminal', terminal };
  }
  if (
    a.kind === 'stale' &&
    (a.reason === 'retired' || a.reason === 'restartRequired' || a.reason === 'noMatch') &&
    (a.epoch === null || isEpochValue(a.epoch)) &&
    (retainedEpoch === null || a.epoch === retainedEpoch)
  ) {
    return { kind: 'stale', epoch: a.epoch as number | null, reason: a.reason };
  }
  return INVALID;
}

// What a reconcile is about: the stored cleanup record's identifiers.
export interface ReconcileTarget {
  captureRequestId: string;
  sessionId: string;
  nativeEpoch: number | null;
}

export type CheckedReconcile = { kind: 'retired' } | { kind: 'ambiguous'; detail: string } | { kind: 'invalid' };

export function checkReconcileAnswer(answer: unknown, record: ReconcileTarget): CheckedReconcile {
  if (
    !namesAttempt(answer, record.captureRequestId) ||
    answer.sessionId !== record.sessionId ||
    answer.epoch !== record.nativeEpoch
  ) {
    return INVALID;
  }
  if (answer.kind === 'retired') return { kind: 'retired' };
  if (answer.kind === 'ambiguous' && isText(answer.detail)) return { kind: 'ambiguous', detail: answer.detail };
  return INVALID;
}

// How a stream takes part in a session (the recording session decides);
// only "participating" streams are uploaded.
export type Participation = string;

export function uploadableSystemAudioPath(checked: CheckedTerminal | null, participation: Participation): string | null {
  if (participation !== 'participating' || checked?.kind !== 'validated') return null;
  const r = checked.result.result;
  const o = origin(r);
  const shapeOk =
    (r.disposition === 'clean' && o === 'windows,none,true' && r.lossReason === null) ||
    (r.disposition === 'legacyUnverified' && o === 'macos,macosLegacyF1,null' && r.lossReason === null) ||
    (r.disposition === 'degraded' && o === 'windows,none,true' && lossIn(r, 'dataDiscontinuity', 'endpointChanged'));
  const p = r.probe;
  const artifactOk =
    finalizedClean(r) &&
    isText(r.path) &&
    inBytes(r.bytesWritten) &&
    inDuration(r.durationSecs) &&
    p.kind === 'valid' &&
    p.frames > 0 &&
    p.bytes > 0 &&
    p.bytes === r.bytesWritten &&
    p.durationSecs > 0 &&
    Math.abs(p.durationSecs - r.durationSecs) <= 0.02;
  return shapeOk && artifactOk ? r.path : null;
}

// The system-audio part of a created session.
export interface SystemAudioSummary {
  disposition: Disposition;
  compatibility: Compatibility;
  uploadable: boolean;
  firstPacketObserved: boolean | null;
  lossReason: LossReason | null;
  durationSecs: number | null;
  bytes: number | null;
}

export function systemAudioSummary(checked: CheckedTerminal | null, participation: Participation): SystemAudioSummary {
  const uploadable = uploadableSystemAudioPath(checked, participation) !== null;
  if (!checked) {
    return {
      disposition: 'failedUnverified',
      compatibility: 'none',
      uploadable,
      firstPacketObserved: false,
      lossReason: null,
      durationSecs: null,
      bytes: null,
    };
  }
  const r = terminalRecord(checked);
  return {
    disposition: r.disposition,
    compatibility: r.compatibility,
    uploadable,
    firstPacketObserved: r.firstPacketObserved,
    lossReason: r.lossReason ?? null,
    durationSecs: uploadable ? r.durationSecs : null,
    bytes: uploadable ? r.bytesWritten : null,
  };
}

export interface SaveNotice {
  message: string;
  tone: 'warning';
}

export const NOTICE_TUTOR_STOPPED = 'Your tutor’s audio stopped and won’t be saved.';
export const NOTICE_PARTLY_MISSING = 'Some of your tutor’s audio is missing. Your session insights may miss those parts.';
export const NOTICE_RECONNECT_FAILED =
  "Tollivance couldn't reconnect to your tutor's audio. Audio captured before the interruption was saved.";
export const NOTICE_VOICE_ONLY = "This recording only has your voice. Your tutor's audio isn't included.";

export function systemAudioNotice(checked: CheckedTerminal | null, participation: Participation): SaveNotice | null {
  const warn = (message: string): SaveNotice => ({ message, tone: 'warning' });
  const r = checked?.kind === 'validated' ? checked.result.result : null;
  if (r && r.platform === 'macos' && r.disposition === 'failedUnverified' && r.lossReason === 'unknown') {
    return warn(NOTICE_TUTOR_STOPPED);
  }
  if (r && uploadableSystemAudioPath(checked, participation) !== null) {
    if (r.disposition === 'degraded' && r.lossReason === 'dataDiscontinuity') return warn(NOTICE_PARTLY_MISSING);
    if (r.disposition === 'degraded' && r.lossReason === 'endpointChanged') return warn(NOTICE_RECONNECT_FAILED);
    if (r.disposition === 'clean' || r.disposition === 'legacyUnverified') return null;
  }
  return warn(NOTICE_VOICE_ONLY);
}
