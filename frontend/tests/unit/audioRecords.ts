// Native system-audio records as the native side writes them, for the tests of
// the checks and of the client.
export const CRID = 'c-1';
export const SID = 's-1';

type Rec = Record<string, unknown>;

const validProbe = (bytes = 84_000, durationSecs = 10) => ({
  kind: 'valid',
  container: 'webm',
  codec: 'opus',
  frames: 500,
  bytes,
  durationSecs,
});

// A finished macOS capture whose file passed the probe.
export function legacyTerminal(over: Rec = {}, crid = CRID, epoch = 1): Rec {
  return {
    schemaVersion: 1,
    captureRequestId: crid,
    terminalId: `terminal:${crid}:${epoch}`,
    epoch,
    platform: 'macos',
    disposition: 'legacyUnverified',
    compatibility: 'macosLegacyF1',
    firstPacketObserved: null,
    lossReason: null,
    encoder: { finalized: true, error: null },
    probe: validProbe(),
    path: `/tmp/tollivance-0/${SID}-${epoch}-tab.webm`,
    durationSecs: 10,
    bytesWritten: 84_000,
    detail: null,
    ...over,
  };
}

export const windowsClean = (over: Rec = {}) =>
  legacyTerminal({ platform: 'windows', disposition: 'clean', compatibility: 'none', firstPacketObserved: true, ...over });

const noArtifact = { path: null, durationSecs: 0, bytesWritten: 0 };
const unfinalized = { encoder: { finalized: false, error: 'encoder stopped' } };

export const stoppedBeforeStartMac = (over: Rec = {}) =>
  legacyTerminal({
    disposition: 'stoppedBeforeStart',
    lossReason: 'stopBeforeStart',
    probe: { kind: 'empty', detail: 'no frames' },
    ...noArtifact,
    ...over,
  });

export const failedMacUnknown = (over: Rec = {}) =>
  legacyTerminal({
    disposition: 'failedUnverified',
    compatibility: 'none',
    lossReason: 'unknown',
    probe: { kind: 'malformed', detail: 'cut short' },
    ...unfinalized,
    ...noArtifact,
    ...over,
  });

export const failedWindows = (lossReason: string, firstPacketObserved: boolean, probe: Rec, over: Rec = {}) =>
  windowsClean({ disposition: 'failedUnverified', lossReason, firstPacketObserved, probe, ...unfinalized, ...noArtifact, ...over });

export const legacyLive = (epoch = 1, crid = CRID, sid = SID): Rec => ({
  kind: 'legacyLive',
  captureRequestId: crid,
  sessionId: sid,
  epoch,
  platform: 'macos',
  compatibility: 'macosLegacyF1',
});

export const stopTerminal = (result: Rec, crid = CRID) => ({ kind: 'terminal', captureRequestId: crid, result });
export const stale = (reason: string, epoch: number | null = null, crid = CRID) => ({
  kind: 'stale',
  captureRequestId: crid,
  epoch,
  reason,
});
