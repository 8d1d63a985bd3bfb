// The recording screen: the live region, the badge, the session circle with
// the elapsed time and its ripples, the warnings, and the control bar.
import { useRef } from 'preact/hooks';
import type { AppState } from '../app/root';
import {
  CHIP_TEXTS,
  isFailureChip,
  SLOW_START_BODY,
  SLOW_START_HEADLINE,
  type ChipKind,
  type Warnings,
} from '../session/controller';
import { HangUpGlyph } from './glyphs';
import { RecordingMicControl } from './MicControl';
import { useSessionRipples } from './rings';

// h:mm:ss from the first hour on, else the minutes (padded to two digits
// when `padMinutes`) and ss.
function format(total: number, padMinutes: boolean): string {
  const s = Math.max(0, Math.floor(total));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 || padMinutes ? `${h > 0 ? `${h}:` : ''}${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

// The confirm form's elapsed time: m:ss, h:mm:ss from the first hour on.
export const formatElapsed = (total: number) => format(total, false);
// The session circle's clock: mm:ss, h:mm:ss from the first hour on.
export const formatClock = (total: number) => format(total, true);

const DISMISSABLE: ReadonlySet<ChipKind> = new Set(['micUnavailable', 'mic', 'micSilent']);

function WarningStack({ app, warnings }: { app: AppState; warnings: Warnings }) {
  const rec = app.recording;
  const failures = warnings.chips.filter((k) => isFailureChip(k));
  const advisories = warnings.chips.filter((k) => !isFailureChip(k));
  return (
    <div class="warning-stack">
      {failures.map((k) => (
        <div class={`chip chip-failure chip-${k}`}>
          <span>{CHIP_TEXTS[k]}</span>
          {DISMISSABLE.has(k) && (
            <button type="button" class="chip-dismiss" aria-label="Dismiss" onClick={() => rec.dismiss(k as 'mic')}>
              ×
            </button>
          )}
        </div>
      ))}
      {warnings.slowStartNotice && (
        <div class="slow-start-notice">
          <strong>{SLOW_START_HEADLINE}</strong>
          <span>{SLOW_START_BODY}</span>
          <button type="button" class="notice-action" onClick={() => void rec.stopRecording('manual')}>
            Stop recording
          </button>
        </div>
      )}
      {advisories.map((k) => (
        <div class={`chip chip-advisory chip-${k}`}>
          <span>{CHIP_TEXTS[k]}</span>
        </div>
      ))}
    </div>
  );
}

export function RecordingScreen({ app }: { app: AppState }) {
  const rec = app.recording;
  const warnings = rec.warnings.value;
  const stopping = rec.stopping.value || app.systemAudio.captureState.value === 'stopping';
  const terminating = rec.stopping.value;
  const slow = rec.slowStart.value;
  const ripples = [useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null)];
  useSessionRipples(ripples, () => (rec.slowStart.value === 'idle' ? rec.meters.systemLevel : null));
  const crowded = rec.barCollapsed.value;
  return (
    <div class={`screen recording-screen${crowded ? ' crowded' : ''}`}>
      <div class="live-region" aria-live={warnings.live?.assertive ? 'assertive' : 'polite'} aria-atomic="true">
        {warnings.live?.text ?? ''}
      </div>
      <div class={`recording-badge${terminating ? ' stopping' : ''}`}>
        {!terminating && <span class="recording-dot" aria-hidden="true" />}
        {terminating ? 'STOPPING' : 'RECORDING'}
      </div>
      <div class="session-circle">
        {slow === 'idle' &&
          ripples.map((r, i) => <span class={`session-ripple session-ripple-${i + 1}`} ref={r} aria-hidden="true" style={{ opacity: 0 }} />)}
        <div class="session-face">
          <span class="elapsed">{formatClock(rec.elapsedSeconds.value)}</span>
        </div>
      </div>
      <WarningStack app={app} warnings={warnings} />
      <div class="control-bar">
        <RecordingMicControl app={app} />
        <button
          type="button"
          class="round-button stop-button"
          title="End recording"
          aria-label={stopping ? 'Stopping recording...' : 'Stop recording'}
          disabled={stopping}
          onClick={() => void rec.stopRecording('manual')}
        >
          {stopping ? <span class="stop-dots" aria-hidden="true">•••</span> : <HangUpGlyph />}
        </button>
      </div>
    </div>
  );
}
