// Native microphone answers as the native side writes them, for the tests of
// the microphone client and of the recording session.
export const BUILT_IN = { id: 'alsa_input.builtin', name: 'Built-in Microphone', is_default: true };
export const USB = { id: 'alsa_input.usb', name: 'USB Microphone', is_default: false };
export const recording = (epoch: number, sessionId = 's-1') => ({ kind: 'recording', sessionId, epoch });
export const kept = (path = '/tmp/tollivance-0/recordings/s-1-mic-0.webm', over: Record<string, unknown> = {}) => ({
  path,
  duration_secs: 4.5,
  bytes_written: 36_000,
  error: null,
  disposition: {
    kind: 'kept',
    artifact: { path },
    // The native side writes no integrity record when nothing was lost.
    integrity: null,
    ingestSignal: { samples: 216_000, nonzeroSamples: 215_000, peak: 0.5 },
    retainedSignal: { samples: 216_000, nonzeroSamples: 215_000, peak: 0.5 },
  },
  ...over,
});
export const provisional = { path: null, duration_secs: 0, bytes_written: 0, error: null, disposition: { kind: 'provisional' } };
