// The end of a session on screen: the confirm form over the session circle
// (with its language picker and discard dialog), the circle's upload progress,
// and the done screen.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { AppState } from '../app/root';
import type { ScreenPhase } from '../session/session';
import { openServicePage } from '../native/opener';
import { LANGUAGE_NOTE, stepLabel, TITLE_MAX, type FormValues, type Notice } from '../save/saveFlow';
import { WindowHeightLoop, FORM_FITS } from '../save/windowHeight';
import { readLastLanguage, readLastTutorName, writeLastLanguage } from '../state/settings';
import { Flag } from './flags';
import { CheckGlyph, InfoGlyph, WarningGlyph } from './glyphs';
import { reducedMotion } from '../state/motion';
import { formatClock, formatElapsed } from './RecordingScreen';

// In the picker's order; each shows with its flag (./flags).
export interface Language {
  code: string;
  name: string;
}
export const LANGUAGES: readonly Language[] = (
  [
    ['sv', 'Swedish'], ['es', 'Spanish'], ['fr', 'French'], ['de', 'German'], ['ja', 'Japanese'],
    ['ko', 'Korean'], ['zh', 'Mandarin'], ['pt', 'Portuguese'], ['it', 'Italian'], ['ru', 'Russian'],
    ['ar', 'Arabic'], ['en', 'English'], ['nl', 'Dutch'],
  ] as const
).map(([code, name]) => ({ code, name }));

export const DISCARD_FAILED = 'We couldn\'t discard this recording.\nTry again.';
export const OVERLAY_EXIT_MS = 280;
export const DONE_TURN_MS = 600;
export const DONE_CHECK_MS = 300;
export const DONE_SPACER_MS = 50;
export const DONE_TEXTS_MS = 350;
export const STUDY_CARDS_LINE = 'Tollivance is preparing your study cards from this session.';

const after = (ms: number, fn: () => void) => {
  const t = setTimeout(fn, ms);
  return () => clearTimeout(t);
};
const twoFrames = (fn: () => void) => {
  let id = requestAnimationFrame(() => (id = requestAnimationFrame(fn)));
  return () => cancelAnimationFrame(id);
};

// --- language picker ---------------------------------------------------------------

function LanguagePicker({ value, onPick, disabled }: { value: string | null; onPick: (code: string) => void; disabled: boolean }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  const chosen = LANGUAGES.find((l) => l.code === value) ?? null;
  return (
    <div class="language-picker" ref={root}>
      <button
        type="button"
        class="picker-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen(!open)}
      >
        <span class="picker-label">Session language</span>
        <span class="picker-value">
          {chosen ? (
            <>
              <Flag code={chosen.code} /> {chosen.name}
            </>
          ) : (
            <span class="faint">Select</span>
          )}
        </span>
        <span class="caret" aria-hidden="true">▾</span>
      </button>
      {open && (
        <ul class="language-list" role="listbox" aria-label="Session language">
          {LANGUAGES.map((l) => (
            <li
              role="option"
              aria-selected={l.code === value}
              class={`language-option${l.code === value ? ' chosen' : ''}`}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                onPick(l.code);
                setOpen(false);
              }}
            >
              <Flag code={l.code} />
              <span class="language-name">{l.name}</span>
              {l.code === value && <span class="check" aria-hidden="true">✓</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// --- discard dialog ---------------------------------------------------------------

function DiscardDialog({ onClose, onDiscard, onBusy }: { onClose: () => void; onDiscard: () => Promise<void>; onBusy: (b: boolean) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => keep.current?.focus(), []);
  const confirm = async () => {
    if (busy) return;
    setBusy(true);
    onBusy(true);
    setError(null);
    try {
      await onDiscard();
      onClose();
    } catch {
      setError(DISCARD_FAILED);
    } finally {
      setBusy(false);
      onBusy(false);
    }
  };
  return (
    <div class="discard-overlay" role="dialog" aria-modal="true" aria-label="Discard recording">
      <div class="discard-card">
        <h3>Discard this recording?</h3>
        <p class="secondary">This can't be undone.</p>
        {error && (
          <p class="dialog-error" role="alert">
            {error}
          </p>
        )}
        <div class="dialog-buttons">
          <button type="button" ref={keep} class="secondary-button" onClick={() => !busy && onClose()}>
            Keep recording
          </button>
          <button type="button" class="danger-button" onClick={() => void confirm()}>
            {busy ? 'Discarding…' : error ? 'Try again' : 'Discard'}
          </button>
        </div>
      </div>
    </div>
  );
}

// --- confirm form ---------------------------------------------------------------------

function NoticeLine({ notice }: { notice: Notice }) {
  return (
    <div
      class={`save-notice notice-${notice.tone}`}
      role={notice.tone === 'danger' ? 'alert' : 'status'}
      aria-live={notice.tone === 'danger' ? undefined : 'polite'}
    >
      <span class="notice-glyph" aria-hidden="true">
        {notice.tone === 'info' ? <InfoGlyph /> : <WarningGlyph />}
      </span>
      <span>{notice.message}</span>
    </div>
  );
}

export function ConfirmForm({ app }: { app: AppState }) {
  const save = app.save;
  const c = save.confirm.value;
  const [language, setLanguage] = useState<string | null>(app.language.peek());
  const [tutorName, setTutorName] = useState('');
  const [title, setTitle] = useState('');
  const [dialog, setDialog] = useState(false);
  const [dialogBusy, setDialogBusy] = useState(false);
  useEffect(() => {
    let live = true;
    if (language === null) void readLastLanguage().then((l) => live && l !== null && setLanguage((v) => v ?? l));
    void readLastTutorName().then((n) => live && n !== '' && setTutorName((v) => (v === '' ? n : v)));
    return () => {
      live = false;
    };
    // Read once when the form opens: later choices are the user's own.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const blocked = c.formDisabled || c.saveDisabled || dialogBusy || language === null;
  const submit = (e: Event) => {
    e.preventDefault();
    if (blocked) return;
    const values: FormValues = { targetLanguage: language!, tutorName, sessionTitle: title };
    save.submit(values);
  };
  const pick = (code: string) => {
    setLanguage(code);
    app.language.value = code;
    void writeLastLanguage(code);
  };
  const danger = c.notices.some((n) => n.tone === 'danger');
  return (
    <form class="confirm-form" onSubmit={submit} aria-disabled={c.formDisabled}>
      <header class="confirm-header">
        <h2 class="confirm-title">{c.title}</h2>
        <p class="secondary">Session elapsed: {formatElapsed(c.elapsedSeconds)}</p>
      </header>
      {c.error !== null && (
        <div class="error-banner" role="alert">
          {c.error}
        </div>
      )}
      {c.notices.map((n) => (
        <NoticeLine notice={n} />
      ))}
      <LanguagePicker value={language} onPick={pick} disabled={c.formDisabled} />
      <label class="field">
        <span class="field-label">Tutor name</span>
        <input
          id="tutor-name"
          type="text"
          placeholder="e.g. Yuki, Maria"
          value={tutorName}
          disabled={c.formDisabled}
          onInput={(e) => setTutorName((e.target as HTMLInputElement).value)}
        />
      </label>
      <label class="field">
        <span class="field-label">
          Session title <span class="hint">optional</span>
        </span>
        <input
          id="session-title"
          type="text"
          placeholder="e.g. Verb conjugation review"
          maxLength={TITLE_MAX}
          value={title}
          disabled={c.formDisabled}
          onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
        />
      </label>
      <footer class="confirm-footer">
        {language === null && (
          <p id="language-note" class="faint">
            {LANGUAGE_NOTE}
          </p>
        )}
        <button
          type="submit"
          class="primary save-button"
          disabled={blocked}
          aria-describedby={language === null ? 'language-note' : undefined}
        >
          {c.saveLabel}
        </button>
        <button
          type="button"
          class={`discard-button${danger ? ' emphasised' : ''}`}
          disabled={c.formDisabled || dialogBusy}
          onClick={() => setDialog(true)}
        >
          Discard
        </button>
      </footer>
      {dialog && <DiscardDialog onClose={() => setDialog(false)} onDiscard={save.discardRecording} onBusy={setDialogBusy} />}
    </form>
  );
}

// --- the overlay and the window's height --------------------------------------------

// Mounted and shown as the phase says: it rises in two frames after "confirm",
// fades but stays in place while uploading, and leaves 280 ms after any other
// phase.
function useOverlay(phase: ScreenPhase): { mounted: boolean; visible: boolean } {
  const [mounted, setMounted] = useState(phase === 'confirm');
  const [visible, setVisible] = useState(false);
  useEffect(() => {
    if (phase === 'confirm') {
      setMounted(true);
      return twoFrames(() => setVisible(true));
    }
    setVisible(false);
    if (phase === 'uploading') return;
    return after(OVERLAY_EXIT_MS, () => setMounted(false));
  }, [phase]);
  return { mounted, visible };
}

const heightLoop = new WindowHeightLoop();

// While the confirm form shows in the full window, the window follows the
// form's height.
function useWindowHeight(app: AppState, overlay: HTMLDivElement | null, watching: boolean) {
  useEffect(() => {
    if (!watching || !overlay || app.pillForm.peek()) return;
    const measure = () => void heightLoop.request(overlay.scrollHeight);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(overlay);
    for (const child of Array.from(overlay.children)) ro.observe(child);
    return () => ro.disconnect();
    // The pill form is read, not watched: entering the pill ends the watch anyway.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [watching, overlay]);
}

// Outside the confirm phase the full window asks for its own height again,
// whatever height the last form took (also after a discard, which leaves the
// form without a phase of its own in between).
export function useRestingWindowHeight(app: AppState, phase: ScreenPhase | null) {
  useEffect(() => {
    if (phase !== null && phase !== 'confirm' && !app.pillForm.peek()) void heightLoop.request(FORM_FITS);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [phase]);
}

// --- the circle and the done screen -------------------------------------------------

const RING = 170;
const STROKE = 2.5;
const CIRCUMFERENCE = Math.PI * (RING - STROKE);

function ProgressRing({ progress }: { progress: number }) {
  const p = Math.min(1, Math.max(0, progress));
  const r = (RING - STROKE) / 2;
  return (
    <svg class="progress-ring" width={RING} height={RING} viewBox={`0 0 ${RING} ${RING}`} aria-hidden="true">
      <circle class="progress-track" cx={RING / 2} cy={RING / 2} r={r} fill="none" stroke-width={STROKE} />
      <circle
        class="progress-arc"
        cx={RING / 2}
        cy={RING / 2}
        r={r}
        fill="none"
        stroke-width={STROKE}
        stroke-dasharray={`${CIRCUMFERENCE * p} ${CIRCUMFERENCE}`}
        transform={`rotate(-90 ${RING / 2} ${RING / 2})`}
      />
    </svg>
  );
}

// 0 before the turn, 1 turned (full ring, "Done" shown), 2 check shown,
// 3 spacer collapsed, 4 texts shown.
function useDoneStage(done: boolean): number {
  const [stage, setStage] = useState(0);
  useEffect(() => {
    if (!done) {
      setStage(0);
      return;
    }
    const undo: Array<() => void> = [];
    undo.push(
      after(DONE_TURN_MS, () => {
        setStage(1);
        undo.push(after(DONE_CHECK_MS, () => setStage((s) => Math.max(s, 2))));
        undo.push(
          after(DONE_SPACER_MS, () =>
            undo.push(
              twoFrames(() => {
                setStage((s) => Math.max(s, 3));
                undo.push(after(500 + DONE_TEXTS_MS, () => setStage(4)));
              }),
            ),
          ),
        );
      }),
    );
    return () => undo.forEach((u) => u());
  }, [done]);
  return stage;
}

export function SavedSessionScreen({ app, phase }: { app: AppState; phase: ScreenPhase }) {
  const save = app.save;
  const up = save.upload;
  const { mounted, visible } = useOverlay(phase);
  const [overlayEl, setOverlayEl] = useState<HTMLDivElement | null>(null);
  // The leaving copy of this screen (a panel fading out) never measures.
  useWindowHeight(app, overlayEl, phase === 'confirm' && mounted && app.phase.value === 'confirm');
  const stage = useDoneStage(phase === 'done');
  const shown = save.shownStep.value;
  const [top, bottom] = stepLabel(shown);
  const failed = up.failedTracks.value;
  const progress = stage >= 1 ? 1 : save.shownProgress.value;
  const inFlight = save.book.value.inFlight;
  const openSession = () => {
    const id = up.serverSessionId.peek();
    if (id !== null) void openServicePage(`/sessions/${encodeURIComponent(id)}`);
  };
  return (
    <div class={`screen saved-session-screen phase-${phase}${stage >= 3 ? ' done-layout' : ''}${reducedMotion.value ? ' still' : ''}`}>
      <div class="done-spacer" />
      <div class={`session-circle${stage >= 1 ? ' circle-done' : ''}`}>
        {phase !== 'confirm' && <ProgressRing progress={progress} />}
        <div class="session-face">
          {stage >= 2 ? (
            <span class="done-check">
              <CheckGlyph size={44} />
            </span>
          ) : phase === 'confirm' ? (
            <span class="elapsed">{formatClock(save.confirm.value.elapsedSeconds)}</span>
          ) : (
            <span class="step-label" key={`${top}-${bottom}`}>
              <span>{top}</span>
              <span>{bottom}</span>
            </span>
          )}
        </div>
      </div>
      {phase === 'done' && (
        <div class={`done-texts${stage >= 4 ? ' shown' : ''}`}>
          <h2>Recording uploaded</h2>
          <p class="secondary">
            {STUDY_CARDS_LINE}
            <br />
            If we need a language choice, we'll ask in Tollivance and email you.
          </p>
          <button type="button" class="link-button view-session" onClick={openSession}>
            View in Tollivance
          </button>
          {(failed.tab || failed.mic) && (
            <p class="partial-note" role="status">
              Note: Only {failed.tab ? 'microphone' : 'system'} audio was uploaded.
            </p>
          )}
        </div>
      )}
      {phase === 'done' && stage >= 1 && (
        <button type="button" class="primary done-button" disabled={inFlight} onClick={() => void save.resetToSetup()}>
          Done
        </button>
      )}
      {mounted && (
        <div class={`confirm-overlay${visible ? ' visible' : ''}`} ref={setOverlayEl} aria-hidden={!visible}>
          <ConfirmForm app={app} />
        </div>
      )}
    </div>
  );
}
