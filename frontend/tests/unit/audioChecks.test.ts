import { describe, expect, it } from 'vitest';
import {
  checkReconcileAnswer,
  checkStartOutcome,
  checkStopAnswer,
  checkTerminal,
  checkTruthMessage,
  clientPlatform,
  localFailure,
  systemAudioNotice,
  systemAudioSummary,
  uploadableSystemAudioPath,
  type CheckedTerminal,
} from '../../src/audio/checks';
import {
  CRID,
  SID,
  failedMacUnknown,
  failedWindows,
  legacyLive,
  legacyTerminal,
  stale,
  stoppedBeforeStartMac,
  stopTerminal,
  windowsClean,
} from './audioRecords';

const MAX = Number.MAX_SAFE_INTEGER;
const MALFORMED = 'malformed native terminal';
const INVALID = 'invalid native terminal';
const PREDICATE = 'native terminal failed its disposition predicate';

// The outcome of checkTerminal in one word: the disposition, or the local detail.
function verdict(record: unknown): string {
  const c = checkTerminal(record, CRID, 'macos');
  return c.kind === 'validated' ? c.result.kind : `local: ${c.result.detail}`;
}

const missing = { kind: 'missing', detail: 'no file' };

describe('checkTerminal', () => {
  it.each(([
    ['a macOS legacy capture with a valid file', legacyTerminal(), 'legacyUnverified'],
    ['a windows clean capture', windowsClean(), 'clean'],
    ['a probe duration 0.02 s off', legacyTerminal({ probe: { ...(legacyTerminal().probe as object), durationSecs: 10.02 } }), 'legacyUnverified'],
    ['the largest epoch', legacyTerminal({ epoch: MAX }), 'legacyUnverified'],
    ['a macOS stop before start', stoppedBeforeStartMac(), 'stoppedBeforeStart'],
    ['a windows stop before start', failedWindows('stopBeforeStart', false, missing, { disposition: 'stoppedBeforeStart', encoder: { finalized: true, error: null } }), 'stoppedBeforeStart'],
    ['a macOS loss', failedMacUnknown(), 'failedUnverified'],
    ['windows init failure', failedWindows('initFailed', false, missing), 'failedUnverified'],
    ['windows shutdown timeout after packets', failedWindows('shutdownTimeout', true, { kind: 'parserError', detail: 'x' }), 'failedUnverified'],
    ['windows probe failure', failedWindows('probeFailed', true, { kind: 'empty', detail: 'x' }, { encoder: { finalized: true, error: null } }), 'failedUnverified'],
    ['windows endpoint change before packets', failedWindows('endpointChanged', false, missing), 'failedUnverified'],
    ['a degraded windows capture (workerExited)', windowsClean({ disposition: 'degraded', lossReason: 'workerExited' }), 'degraded'],
    // Not an object.
    ['null', null, `local: ${MALFORMED}`],
    ['an array', [legacyTerminal()], `local: ${MALFORMED}`],
    ['a string', 'terminal', `local: ${MALFORMED}`],
    // Shape.
    ['schema version 2', legacyTerminal({ schemaVersion: 2 }), `local: ${INVALID}`],
    ['another capture request', legacyTerminal({ captureRequestId: 'c-2' }), `local: ${INVALID}`],
    ['a blank terminal id', legacyTerminal({ terminalId: '  ' }), `local: ${INVALID}`],
    ['epoch 0', legacyTerminal({ epoch: 0 }), `local: ${INVALID}`],
    ['an epoch past the safe range', legacyTerminal({ epoch: MAX + 1 }), `local: ${INVALID}`],
    ['a fractional epoch', legacyTerminal({ epoch: 1.5 }), `local: ${INVALID}`],
    ['an unknown platform', legacyTerminal({ platform: 'linux' }), `local: ${INVALID}`],
    ['an unknown loss reason', legacyTerminal({ lossReason: 'gremlins' }), `local: ${INVALID}`],
    ['firstPacketObserved as text', legacyTerminal({ firstPacketObserved: 'yes' }), `local: ${INVALID}`],
    ['an encoder without finalized', legacyTerminal({ encoder: { error: null } }), `local: ${INVALID}`],
    ['a blank encoder error', legacyTerminal({ encoder: { finalized: true, error: ' ' } }), `local: ${INVALID}`],
    ['a duration over three hours', legacyTerminal({ durationSecs: 10_800.5 }), `local: ${INVALID}`],
    ['a negative duration', legacyTerminal({ durationSecs: -1 }), `local: ${INVALID}`],
    ['an infinite duration', legacyTerminal({ durationSecs: Infinity }), `local: ${INVALID}`],
    ['bytes over 128 MiB', legacyTerminal({ bytesWritten: 134_217_729 }), `local: ${INVALID}`],
    ['a blank detail', legacyTerminal({ detail: '' }), `local: ${INVALID}`],
    // Disposition rows.
    ['legacy with a loss reason', legacyTerminal({ lossReason: 'unknown' }), `local: ${PREDICATE}`],
    ['legacy on windows', legacyTerminal({ platform: 'windows' }), `local: ${PREDICATE}`],
    ['legacy without a path', legacyTerminal({ path: null }), `local: ${PREDICATE}`],
    ['legacy of zero length', legacyTerminal({ durationSecs: 0 }), `local: ${PREDICATE}`],
    ['probe bytes that differ', legacyTerminal({ probe: { ...(legacyTerminal().probe as object), bytes: 83_999 } }), `local: ${PREDICATE}`],
    ['a probe 0.03 s off', legacyTerminal({ probe: { ...(legacyTerminal().probe as object), durationSecs: 10.03 } }), `local: ${PREDICATE}`],
    ['a probe of another codec', legacyTerminal({ probe: { ...(legacyTerminal().probe as object), codec: 'vorbis' } }), `local: ${PREDICATE}`],
    ['600,001 probe frames', legacyTerminal({ probe: { ...(legacyTerminal().probe as object), frames: 600_001 } }), `local: ${PREDICATE}`],
    ['an encoder error on a valid file', legacyTerminal({ encoder: { finalized: true, error: 'late' } }), `local: ${PREDICATE}`],
    ['a stop before start with a file', stoppedBeforeStartMac({ path: '/tmp/x', durationSecs: 1, bytesWritten: 10 }), `local: ${PREDICATE}`],
    ['a stop before start with a malformed probe', stoppedBeforeStartMac({ probe: { kind: 'malformed', detail: 'x' } }), `local: ${PREDICATE}`],
    ['a macOS loss that claims a finished encoder', failedMacUnknown({ encoder: { finalized: true, error: null } }), `local: ${PREDICATE}`],
    ['a macOS loss with the legacy compatibility', failedMacUnknown({ compatibility: 'macosLegacyF1' }), `local: ${PREDICATE}`],
    ['a windows init failure with a non-missing probe', failedWindows('initFailed', false, { kind: 'empty', detail: 'x' }), `local: ${PREDICATE}`],
    ['a windows init failure after packets', failedWindows('initFailed', true, missing), `local: ${PREDICATE}`],
    ['a failure probe with a blank detail', failedMacUnknown({ probe: { kind: 'missing', detail: ' ' } }), `local: ${PREDICATE}`],
    ['degraded for a shutdown timeout', windowsClean({ disposition: 'degraded', lossReason: 'shutdownTimeout' }), `local: ${PREDICATE}`],
  ] as Array<[string, unknown, string]>).map(([name, record, expected]) => [name, expected, record] as const))('%s → %s', (_, expected, record) => {
    expect(verdict(record)).toBe(expected);
  });

  it('makes the local record of the platform, with the detail as encoder error', () => {
    for (const platform of ['macos', 'windows'] as const) {
      const c = checkTerminal(42, CRID, platform);
      expect(c).toEqual(localFailure(CRID, platform, MALFORMED));
      expect(c.result).toMatchObject({
        terminalId: `local-fu:v1:${CRID}`,
        epoch: null,
        platform,
        disposition: 'failedUnverified',
        compatibility: 'none',
        firstPacketObserved: platform === 'windows' ? false : null,
        lossReason: 'unknown',
        encoder: { finalized: false, error: MALFORMED },
        probe: { kind: 'missing', detail: 'no verified native terminal' },
        path: null,
        durationSecs: 0,
        bytesWritten: 0,
        detail: MALFORMED,
      });
    }
  });

  it.each<[string, unknown, unknown]>([
    ['a good signal', { samples: 480_000, nonzeroSamples: 470_000, peak: 0.5 }, { samples: 480_000, nonzeroSamples: 470_000, peak: 0.5 }],
    ['silence with peak 0', { samples: 10, nonzeroSamples: 0, peak: 0 }, { samples: 10, nonzeroSamples: 0, peak: 0 }],
    ['no non-zero samples but a peak', { samples: 10, nonzeroSamples: 0, peak: 0.1 }, null],
    ['more non-zero samples than samples', { samples: 10, nonzeroSamples: 11, peak: 0.1 }, null],
    ['a negative peak', { samples: 10, nonzeroSamples: 1, peak: -0.1 }, null],
    ['no signal object', 'loud', null],
  ])('replaces a retained signal (%s)', (_, signal, expected) => {
    const c = checkTerminal(legacyTerminal({ retainedSignal: signal }), CRID, 'macos') as Extract<CheckedTerminal, { kind: 'validated' }>;
    expect(c.kind).toBe('validated');
    expect(c.result.result.retainedSignal).toEqual(expected);
  });

  it('adds no retained signal where the record had none', () => {
    const c = checkTerminal(legacyTerminal(), CRID, 'macos');
    expect('retainedSignal' in c.result).toBe(false);
  });
});

describe('checkStartOutcome', () => {
  const check = (answer: unknown) => checkStartOutcome(answer, CRID, SID, 'macos');
  it.each<[string, unknown, unknown]>([
    ['a legacy admission', legacyLive(7), { kind: 'legacyLive', epoch: 7 }],
    ['a windows recording', { ...legacyLive(2), kind: 'recording', platform: 'windows', compatibility: 'none' }, { kind: 'recording', epoch: 2 }],
    ['a windows waiting', { ...legacyLive(2), kind: 'waiting', platform: 'windows', compatibility: 'none' }, { kind: 'waiting', epoch: 2 }],
    ['a rejection', { kind: 'rejected', captureRequestId: CRID, reason: 'busy', restartRequired: false }, { kind: 'rejected', reason: 'busy', restartRequired: false }],
    ['a lock rejection', { kind: 'rejected', captureRequestId: CRID, reason: 'processLockUnavailable', restartRequired: true }, { kind: 'rejected', reason: 'processLockUnavailable', restartRequired: true }],
    ['a rejection for an unknown reason', { kind: 'rejected', captureRequestId: CRID, reason: 'tired', restartRequired: false }, { kind: 'invalid' }],
    ['a rejection without restartRequired', { kind: 'rejected', captureRequestId: CRID, reason: 'busy' }, { kind: 'invalid' }],
    ['a legacy admission on windows', { ...legacyLive(1), platform: 'windows' }, { kind: 'invalid' }],
    ['a recording with the legacy compatibility', { ...legacyLive(1), kind: 'recording' }, { kind: 'invalid' }],
    ['another session', legacyLive(1, CRID, 's-2'), { kind: 'invalid' }],
    ['another capture request', legacyLive(1, 'c-2'), { kind: 'invalid' }],
    ['epoch 0', legacyLive(0), { kind: 'invalid' }],
    ['an unknown kind', { ...legacyLive(1), kind: 'live' }, { kind: 'invalid' }],
    ['null', null, { kind: 'invalid' }],
  ])('%s', (_, answer, expected) => {
    expect(check(answer)).toEqual(expected);
  });

  it('checks a terminal answer with checkTerminal', () => {
    expect(check(stopTerminal(legacyTerminal()))).toMatchObject({ kind: 'terminal', terminal: { kind: 'validated' } });
    expect(check(stopTerminal({ schemaVersion: 1 }))).toMatchObject({
      kind: 'terminal',
      terminal: { kind: 'localFailedUnverified', result: { detail: INVALID } },
    });
  });
});

describe('checkTruthMessage', () => {
  const msg = (m: Record<string, unknown>) => ({ captureRequestId: CRID, epoch: 3, platform: 'macos', ...m });
  it.each<[string, unknown, unknown]>([
    ['a first packet', msg({ kind: 'firstPacket', silent: true }), { kind: 'firstPacket', epoch: 3, silent: true }],
    ['a windows first packet', msg({ kind: 'firstPacket', platform: 'windows', silent: false }), { kind: 'firstPacket', epoch: 3, silent: false }],
    ['a first packet without silent', msg({ kind: 'firstPacket' }), { kind: 'invalid' }],
    ['a macOS loss', msg({ kind: 'lost', reason: 'unknown' }), { kind: 'lost', epoch: 3, reason: 'unknown' }],
    ['a macOS loss with a windows reason', msg({ kind: 'lost', reason: 'workerExited' }), { kind: 'invalid' }],
    ['a windows loss', msg({ kind: 'lost', platform: 'windows', reason: 'endpointChanged' }), { kind: 'lost', epoch: 3, reason: 'endpointChanged' }],
    ['a windows loss for a probe failure', msg({ kind: 'lost', platform: 'windows', reason: 'probeFailed' }), { kind: 'invalid' }],
    ['a message without epoch', msg({ kind: 'firstPacket', silent: true, epoch: null }), { kind: 'invalid' }],
    ['a message of another capture', msg({ kind: 'firstPacket', silent: true, captureRequestId: 'c-2' }), { kind: 'invalid' }],
    ['an unknown kind', msg({ kind: 'hello' }), { kind: 'invalid' }],
  ])('%s', (_, message, expected) => {
    expect(checkTruthMessage(message, CRID, 'macos')).toEqual(expected);
  });

  it('checks a terminal message with checkTerminal', () => {
    expect(checkTruthMessage(stopTerminal(failedMacUnknown()), CRID, 'macos')).toMatchObject({
      kind: 'terminal',
      terminal: { kind: 'validated', result: { kind: 'failedUnverified' } },
    });
  });
});

describe('checkStopAnswer', () => {
  it.each<[string, unknown, number | null, string]>([
    ['a terminal', stopTerminal(legacyTerminal()), null, 'terminal'],
    ['a terminal of the retained epoch', stopTerminal(legacyTerminal()), 1, 'terminal'],
    ['a terminal of another epoch', stopTerminal(legacyTerminal({}, CRID, 2)), 1, 'invalid'],
    ['a local terminal whatever the epoch', stopTerminal({}), 1, 'terminal'],
    ['stale noMatch without epoch', stale('noMatch'), null, 'stale'],
    ['stale retired of the retained epoch', stale('retired', 4), 4, 'stale'],
    ['stale of another epoch', stale('retired', 4), 5, 'invalid'],
    ['stale without epoch for a retained epoch', stale('noMatch'), 5, 'invalid'],
    ['stale for an unknown reason', stale('gone'), null, 'invalid'],
    ['stale with epoch 0', stale('noMatch', 0), null, 'invalid'],
    ['an answer of another capture', stale('noMatch', null, 'c-2'), null, 'invalid'],
  ])('%s', (_, answer, epoch, kind) => {
    expect(checkStopAnswer(answer, CRID, epoch, 'macos').kind).toBe(kind);
  });
});

describe('checkReconcileAnswer', () => {
  const record = { captureRequestId: CRID, sessionId: SID, nativeEpoch: 4 };
  const answer = (m: Record<string, unknown>) => ({ captureRequestId: CRID, sessionId: SID, epoch: 4, ...m });
  it.each<[string, unknown, unknown]>([
    ['retired', answer({ kind: 'retired' }), { kind: 'retired' }],
    ['ambiguous with a detail', answer({ kind: 'ambiguous', detail: 'lock held' }), { kind: 'ambiguous', detail: 'lock held' }],
    ['ambiguous without a detail', answer({ kind: 'ambiguous', detail: '' }), { kind: 'invalid' }],
    ['another epoch', answer({ kind: 'retired', epoch: 5 }), { kind: 'invalid' }],
    ['another session', answer({ kind: 'retired', sessionId: 's-2' }), { kind: 'invalid' }],
    ['another capture', answer({ kind: 'retired', captureRequestId: 'c-2' }), { kind: 'invalid' }],
    ['an unknown kind', answer({ kind: 'done' }), { kind: 'invalid' }],
  ])('%s', (_, a, expected) => {
    expect(checkReconcileAnswer(a, record)).toEqual(expected);
  });
});

describe('what the save flow reads from a checked terminal', () => {
  const checked = (record: Record<string, unknown>) => checkTerminal(record, CRID, record.platform as 'macos');
  const degraded = (lossReason: string) => windowsClean({ disposition: 'degraded', lossReason });
  const rows: Array<[string, CheckedTerminal | null, string, boolean, string | null]> = [
    ['legacy', checked(legacyTerminal()), 'participating', true, null],
    ['legacy, not participating', checked(legacyTerminal()), 'muted', false, "This recording only has your voice. Your tutor's audio isn't included."],
    ['clean', checked(windowsClean()), 'participating', true, null],
    ['degraded by a discontinuity', checked(degraded('dataDiscontinuity')), 'participating', true, 'Some of your tutor’s audio is missing. Your session insights may miss those parts.'],
    ['degraded by an endpoint change', checked(degraded('endpointChanged')), 'participating', true, "Tollivance couldn't reconnect to your tutor's audio. Audio captured before the interruption was saved."],
    ['degraded by an exited worker', checked(degraded('workerExited')), 'participating', false, "This recording only has your voice. Your tutor's audio isn't included."],
    ['a macOS loss', checked(failedMacUnknown()), 'participating', false, 'Your tutor’s audio stopped and won’t be saved.'],
    ['a stop before start', checked(stoppedBeforeStartMac()), 'participating', false, "This recording only has your voice. Your tutor's audio isn't included."],
    ['a local record', localFailure(CRID, 'macos', 'x'), 'participating', false, "This recording only has your voice. Your tutor's audio isn't included."],
    ['no terminal', null, 'participating', false, "This recording only has your voice. Your tutor's audio isn't included."],
  ];
  it.each(rows)('%s (%s)', (_, c, participation, uploadable, notice) => {
    const path = uploadableSystemAudioPath(c, participation);
    expect(path !== null).toBe(uploadable);
    const summary = systemAudioSummary(c, participation);
    expect(summary.uploadable).toBe(uploadable);
    expect(summary.durationSecs).toBe(uploadable ? 10 : null);
    expect(summary.bytes).toBe(uploadable ? 84_000 : null);
    expect(systemAudioNotice(c, participation)).toEqual(notice === null ? null : { message: notice, tone: 'warning' });
  });

  it('summarises the record, or a failed capture without one', () => {
    expect(systemAudioSummary(checked(failedMacUnknown()), 'participating')).toEqual({
      disposition: 'failedUnverified',
      compatibility: 'none',
      uploadable: false,
      firstPacketObserved: null,
      lossReason: 'unknown',
      durationSecs: null,
      bytes: null,
    });
    expect(systemAudioSummary(null, 'participating')).toEqual({
      disposition: 'failedUnverified',
      compatibility: 'none',
      uploadable: false,
      firstPacketObserved: false,
      lossReason: null,
      durationSecs: null,
      bytes: null,
    });
  });

  it.each([
    ['macos', 'macos'],
    ['MacIntel', 'macos'],
    ['Linux x86_64', 'windows'],
  ])('platform text %s speaks %s', (text, platform) => {
    expect(clientPlatform(text)).toBe(platform);
  });
});
