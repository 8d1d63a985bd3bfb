import { describe, expect, it } from 'vitest';
import { combineCoverage, coverageOf, micOutcome, readStopAnswer, uploadableMicPath, type Coverage } from '../../src/mic/results';
import { kept, provisional } from './micRecords';

const breached = kept(undefined, {});
(breached.disposition as Record<string, unknown>).integrity = { breached: true, producerAbandoned: true, droppedMessages: 2, droppedSamples: 960, firstDropSampleIx: 4800, forwardedSamples: 200_000 };
const silentNow = kept();
(silentNow.disposition as Record<string, unknown>).retainedSignal = { samples: 216_000, nonzeroSamples: 0, peak: 0 };

describe('the outcome rules of a microphone result', () => {
  it.each([
    ['a clean kept recording', kept(), 'participating', 'clean', true, 'Session recorded'],
    ['a kept recording with losses', breached, 'participating', 'degraded', true, 'Session recorded with microphone interruption'],
    // The signal as written decides, even when it was heard on the way in.
    ['a kept recording written silent', silentNow, 'participating', 'clean', false, 'Session recorded without microphone audio'],
    ['a kept recording of a muted microphone', kept(), 'muted', 'clean', false, 'Session recorded without microphone audio'],
    ['a kept recording whose path differs', kept('/tmp/a.webm', { path: '/tmp/b.webm' }), 'participating', 'clean', false, 'Session recorded'],
    ['a kept recording of no bytes', kept(undefined, { bytes_written: 0 }), 'participating', 'clean', false, 'Session recorded'],
    ['a provisional answer', provisional, 'participating', 'pending', false, 'Session recorded with microphone status pending'],
  ] as const)('%s', (_, answer, participation, coverage, uploadable, title) => {
    const r = readStopAnswer(answer)!;
    expect(r).not.toBeNull();
    expect(coverageOf(r)).toBe(coverage);
    expect(uploadableMicPath(r, participation) !== null).toBe(uploadable);
    expect(micOutcome(participation, r, coverageOf(r)).title).toBe(title);
  });

  it('answers of another shape are not read', () => {
    for (const v of [null, {}, { disposition: { kind: 'bogus' } }, { disposition: { kind: 'kept', integrity: null } }]) {
      expect(readStopAnswer(v)).toBeNull();
    }
  });

  it.each([
    ['clean', 'failed', 'degraded'],
    ['failed', 'failed', 'failed'],
    ['pending', 'clean', 'clean'],
    ['absent', 'pending', 'pending'],
    ['absent', 'absent', 'absent'],
    ['degraded', 'pending', 'degraded'],
  ] as Array<[Coverage, Coverage, Coverage]>)('combineCoverage(%s, %s) = %s', (a, b, c) => {
    expect(combineCoverage(a, b)).toBe(c);
    expect(combineCoverage(b, a)).toBe(c);
  });
});
