// What the pill shows of the running recording: its most pressing warning,
// its accessible name and the elapsed time.
import { computed, effect, signal, type ReadonlySignal } from '@preact/signals';
import type { SessionController } from '../session/controller';

export type PillWarning = 'system' | 'sessionLimit' | 'mic' | 'micSilent' | 'micMuteFailed' | 'stalled' | null;

export interface PillWarningInput {
  stopping: boolean;
  systemDied: boolean;
  micMuteUnknown: boolean;
  sessionLimit: boolean;
  micDisconnected: boolean;
  muted: boolean;
  micSilent: boolean;
  stalled: boolean;
}

export function pillWarning(s: PillWarningInput): PillWarning {
  if (s.stopping) return null;
  if (s.micMuteUnknown && !s.systemDied) return 'micMuteFailed';
  if (s.systemDied) return 'system';
  if (s.sessionLimit) return 'sessionLimit';
  if (s.micDisconnected && !s.muted) return 'mic';
  if (s.micSilent) return 'micSilent';
  if (s.stalled) return 'stalled';
  return null;
}

export const PILL_NAMES: Record<Exclude<PillWarning, null> | 'none', string> = {
  system: 'System audio stopped — open recorder',
  sessionLimit: '3-hour recording limit approaching — open recorder',
  mic: 'Microphone disconnected — open recorder',
  micSilent: 'Can’t hear your microphone — open recorder',
  micMuteFailed: 'Microphone couldn’t be muted — open recorder',
  stalled: 'Audio capture stalled — open recorder',
  none: 'Recording — open recorder',
};

// Whole seconds as M:SS below an hour, H:MM:SS from then on.
export function formatPillTime(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export const STALL_TICK_MS = 500;
export const STALL_AFTER_MS = 2000;

// The level messages have stalled: a count that was expected to move has not
// moved for 2 s. The microphone counts only while it is expected (taking part
// and not muted); each tracker starts afresh when it starts being watched.
export class CaptureStallDetector {
  readonly stalled = signal(false);

  follow(rec: SessionController): () => void {
    const micExpected = computed(
      () => rec.session.state.value.micParticipation === 'participating' && !rec.muteSwitch.value,
    );
    const runs = computed(() => rec.screenPhase.value === 'recording');
    return effect(() => {
      if (!runs.value) {
        this.stalled.value = false;
        return;
      }
      const tracker = (count: () => number) => {
        let last = count();
        let movedAt = performance.now();
        return (now: number) => {
          const c = count();
          if (c !== last) {
            last = c;
            movedAt = now;
          }
          return now - movedAt >= STALL_AFTER_MS;
        };
      };
      const system = tracker(() => rec.meters.systemMessages);
      let mic: ((now: number) => boolean) | null = null;
      let micWatched = false;
      const t = setInterval(() => {
        const now = performance.now();
        const expected = micExpected.peek();
        if (expected !== micWatched) {
          micWatched = expected;
          mic = expected ? tracker(() => rec.meters.micMessages) : null;
        }
        const systemStale = system(now);
        const micStale = mic ? mic(now) : false;
        this.stalled.value = systemStale || micStale;
      }, STALL_TICK_MS);
      return () => {
        clearInterval(t);
        this.stalled.value = false;
      };
    });
  }
}

// The pill's warning from the running session.
export function pillWarningOf(rec: SessionController, stalled: ReadonlySignal<boolean>): ReadonlySignal<PillWarning> {
  return computed(() => {
    const cf = rec.mic.micControlFailure.value;
    const st = rec.session.state.value;
    return pillWarning({
      stopping: st.isTerminating,
      systemDied: rec.slowStart.value === 'died',
      micMuteUnknown: cf !== null && cf.muting && !cf.retired,
      sessionLimit: rec.limit.warning.value && rec.limit.authority.value?.sessionId === st.sessionId,
      micDisconnected: rec.mic.micDisconnected.value,
      muted: rec.muteSwitch.value,
      micSilent: rec.micSilent.value,
      stalled: stalled.value,
    });
  });
}
