// The microphone's stop results as the native side answers them, and the
// rules by which the rest of the page judges one: final, silent, uploadable,
// its coverage, and what the confirm form says about it. Pure functions.
import { checkSignal, MAX_BYTES, MAX_DURATION_SECS, type SignalStats } from '../audio/checks';
import { isObject } from '../guards';

export interface MicDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export interface MicIntegrity {
  breached: boolean;
  producerAbandoned?: boolean;
  droppedMessages?: number;
  droppedSamples?: number;
  firstDropSampleIx?: number | null;
  forwardedSamples?: number;
}

export type MicDisposition =
  | {
      kind: 'kept';
      artifact: { path: string };
      // Null when nothing was lost on the way.
      integrity: MicIntegrity | null;
      ingestSignal?: unknown;
      retainedSignal?: unknown;
    }
  | { kind: 'provisional' }
  | { kind: 'cancelled'; deletionVerified?: boolean }
  | { kind: 'failedUnverified'; detail: string; retention: unknown }
  | { kind: 'stoppedBeforeStart' | 'superseded' | 'disposed' };

export interface MicStopResult {
  path: string | null;
  duration_secs: number;
  bytes_written: number;
  error: string | null;
  disposition: MicDisposition | null;
}

export type MicParticipation = 'absent' | 'participating' | 'muted' | 'retired';
export type Coverage = 'absent' | 'pending' | 'clean' | 'degraded' | 'failed';

const DISPOSITION_KINDS = ['kept', 'provisional', 'cancelled', 'failedUnverified', 'stoppedBeforeStart', 'superseded', 'disposed'];

// A stop or resolution answer, or null when it is not one: an answer of
// another shape is handled as a failed call rather than read blindly.
export function readStopAnswer(v: unknown): MicStopResult | null {
  if (!isObject(v) || !isObject(v.disposition) || !DISPOSITION_KINDS.includes(v.disposition.kind as string)) return null;
  const d = v.disposition;
  if (d.kind === 'kept' && (!isObject(d.artifact) || !(d.integrity === null || isObject(d.integrity)))) return null;
  return {
    path: typeof v.path === 'string' ? v.path : null,
    duration_secs: typeof v.duration_secs === 'number' ? v.duration_secs : 0,
    bytes_written: typeof v.bytes_written === 'number' ? v.bytes_written : 0,
    error: typeof v.error === 'string' ? v.error : null,
    disposition: d as unknown as MicDisposition,
  };
}

// The result the client makes itself when the native side gave none.
export const localFailedResult = (detail: string, error: string): MicStopResult => ({
  path: null,
  duration_secs: 0,
  bytes_written: 0,
  error,
  disposition: { kind: 'failedUnverified', detail, retention: null },
});

export const isFinal = (r: MicStopResult | null): boolean => !!r && r.disposition?.kind !== 'provisional';

function keptSignal(r: MicStopResult): SignalStats | null {
  const d = r.disposition;
  if (d?.kind !== 'kept') return null;
  return checkSignal(d.retainedSignal !== undefined && d.retainedSignal !== null ? d.retainedSignal : d.ingestSignal);
}

// A kept recording whose signal (as written when known, else as received)
// holds no non-zero sample. A missing or invalid signal is not silent.
export const isSilent = (r: MicStopResult | null): boolean => !!r && keptSignal(r)?.nonzeroSamples === 0;

export function uploadableMicPath(r: MicStopResult | null, participation: MicParticipation): string | null {
  if (!r || participation !== 'participating' || r.disposition?.kind !== 'kept' || isSilent(r)) return null;
  const ok =
    typeof r.path === 'string' &&
    r.path !== '' &&
    r.path === r.disposition.artifact.path &&
    Number.isFinite(r.duration_secs) &&
    r.duration_secs > 0 &&
    r.duration_secs <= MAX_DURATION_SECS &&
    Number.isInteger(r.bytes_written) &&
    r.bytes_written >= 1 &&
    r.bytes_written <= MAX_BYTES;
  return ok ? r.path : null;
}

export function coverageOf(r: MicStopResult | null): Coverage {
  switch (r?.disposition?.kind) {
    case 'kept':
      return r.disposition.integrity?.breached ? 'degraded' : 'clean';
    case 'provisional':
      return 'pending';
    default:
      return 'failed';
  }
}

export function combineCoverage(a: Coverage, b: Coverage): Coverage {
  const either = (c: Coverage) => a === c || b === c;
  if (either('degraded') || (either('failed') && either('clean'))) return 'degraded';
  if (either('failed')) return 'failed';
  if (either('clean')) return 'clean';
  if (either('pending')) return 'pending';
  return 'absent';
}

export interface MicOutcome {
  title: string;
  notice: { message: string; tone: 'warning' | 'info' } | null;
}

const WITHOUT = 'Session recorded without microphone audio';
const UNVERIFIED = 'Microphone audio could not be verified and will not be included.';

// What the confirm form says about the microphone; the first row that applies.
export function micOutcome(participation: MicParticipation, result: MicStopResult | null, coverage: Coverage): MicOutcome {
  const kind = result?.disposition?.kind ?? null;
  const warning = (message: string) => ({ message, tone: 'warning' as const });
  if (participation === 'muted') {
    return {
      title: WITHOUT,
      notice: { message: 'Microphone recording was turned off, so microphone audio will not be included.', tone: 'info' },
    };
  }
  if (participation === 'participating' && kind === 'kept' && isSilent(result)) {
    return {
      title: WITHOUT,
      notice: warning('Your microphone didn’t pick up any sound, so your voice wasn’t captured and won’t be included.'),
    };
  }
  if (coverage === 'degraded') {
    return {
      title: 'Session recorded with microphone interruption',
      notice: warning(
        kind === 'kept'
          ? 'The microphone was interrupted. The available microphone audio will be included.'
          : 'The microphone was interrupted, so microphone audio will not be included.',
      ),
    };
  }
  if (participation === 'retired') {
    return { title: WITHOUT, notice: warning('An earlier microphone capture was retired and will not be included.') };
  }
  if (coverage === 'failed') {
    return { title: WITHOUT, notice: warning("The microphone audio couldn't be saved for this recording.") };
  }
  if (participation === 'absent' && coverage === 'absent' && kind === null) return { title: 'Session recorded', notice: null };
  if (
    participation === 'participating' &&
    coverage === 'clean' &&
    result?.disposition?.kind === 'kept' &&
    !result.disposition.integrity?.breached
  ) {
    return { title: 'Session recorded', notice: null };
  }
  if (coverage === 'pending') return { title: 'Session recorded with microphone status pending', notice: warning(UNVERIFIED) };
  return { title: 'Session recorded without verified microphone audio', notice: warning(UNVERIFIED) };
}
