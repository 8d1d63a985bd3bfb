// The pill: the whole window while ribbon mode shows it. It shows the most
// pressing warning, the input levels and (while hovered) the elapsed time; a
// click, Return or Space opens the full window again, a press that moves
// further than a few pixels drags the window.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { DRAG_THRESHOLD, pillSide } from '../ribbon/geometry';
import { formatPillTime, PILL_NAMES, pillWarningOf, type PillWarning } from '../ribbon/pillState';
import type { AppState } from '../app/root';

const BAR_BASE = 6;
const BAR_RANGE = 12;
const barHeight = (level: number) => BAR_BASE + BAR_RANGE * Math.min(Math.max(level, 0), 1);
const MIC_ICON: ReadonlySet<PillWarning> = new Set(['mic', 'micSilent', 'micMuteFailed']);

interface Gesture {
  pointerId: number;
  // Where the press was on the screen: the pointer's travel is measured from
  // here, not in the page, which moves with the window (the pill widens under
  // a pointer that has just come over it).
  screenX: number;
  screenY: number;
  token: number;
  dragging: boolean;
}

function SlashedMic() {
  return (
    <svg class="ribbon-pill__icon" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <rect x="4.25" y="1" width="3.5" height="6" rx="1.75" fill="none" stroke="currentColor" stroke-width="1.1" />
      <path d="M2.5 5.5a3.5 3.5 0 0 0 7 0M6 9v2" fill="none" stroke="currentColor" stroke-width="1.1" stroke-linecap="round" />
      <path d="M1.5 1.5l9 9" stroke="currentColor" stroke-width="1.2" stroke-linecap="round" />
    </svg>
  );
}

function SlashedSpeaker() {
  return (
    <svg class="ribbon-pill__icon" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M1.5 4.5h2l3-2.5v8l-3-2.5h-2z" fill="none" stroke="currentColor" stroke-width="1.1" stroke-linejoin="round" />
      <path d="M1.5 1.5l9 9" stroke="currentColor" stroke-width="1.2" stroke-linecap="round" />
    </svg>
  );
}

// Three bars (system, the louder of both, microphone), written straight into
// the elements once per animation frame.
function LevelBars({ app, running }: { app: AppState; running: boolean }) {
  const bars = [useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null)];
  useEffect(() => {
    if (!running) return;
    const meters = app.recording.meters;
    let frame = 0;
    const draw = () => {
      const stalled = app.stall.stalled.peek();
      const system = stalled ? 0 : meters.systemLevel;
      const mic = stalled ? 0 : meters.micLevel;
      [system, Math.max(system, mic), mic].forEach((level, i) => {
        const el = bars[i].current;
        if (el) el.style.height = `${barHeight(level)}px`;
      });
      frame = requestAnimationFrame(draw);
    };
    draw();
    return () => cancelAnimationFrame(frame);
    // The refs are stable for the life of the bars.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [app, running]);
  return (
    <span class="ribbon-pill__bars" aria-hidden="true">
      {bars.map((ref, i) => (
        <span key={i} ref={ref} class="ribbon-pill__bar" style={{ height: `${BAR_BASE}px` }} />
      ))}
    </span>
  );
}

export function Pill({ app }: { app: AppState }) {
  const ribbon = app.ribbon;
  const rec = app.recording;
  const warningSignal = useMemo(() => pillWarningOf(rec, app.stall.stalled), [rec, app]);
  const warning = warningSignal.value;
  const placement = ribbon.placement.value;
  const side = pillSide(placement, ribbon.workArea.value);
  const floating = placement.mode === 'floating' || ribbon.dragging.value;
  const hovered = ribbon.hovered.value;
  const button = useRef<HTMLButtonElement>(null);
  const gesture = useRef<Gesture | null>(null);
  const lastToken = useRef(0);
  const spacePressed = useRef(false);

  const endGesture = () => {
    const g = gesture.current;
    if (!g) return;
    gesture.current = null;
    try {
      button.current?.releasePointerCapture(g.pointerId);
    } catch {
      // The capture is already gone.
    }
    ribbon.setGestureActive(false);
  };

  useEffect(
    () =>
      ribbon.registerSettlement((token) => {
        const g = gesture.current;
        if (g && g.token === token && g.dragging) endGesture();
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [ribbon],
  );
  useEffect(() => () => endGesture(), []); // eslint-disable-line react-hooks/exhaustive-deps
  // The pill is the whole page: it takes the keyboard focus, so that Return or
  // Space in the focused window opens the full window again.
  useEffect(() => button.current?.focus({ preventScroll: true }), []);

  const moved = (g: Gesture, e: PointerEvent) =>
    Math.hypot(e.screenX - g.screenX, e.screenY - g.screenY) > DRAG_THRESHOLD;

  const onPointerDown = (e: PointerEvent) => {
    if (!e.isPrimary || e.button !== 0 || gesture.current) return;
    const token = ++lastToken.current;
    gesture.current = { pointerId: e.pointerId, screenX: e.screenX, screenY: e.screenY, token, dragging: false };
    try {
      button.current?.setPointerCapture(e.pointerId);
    } catch {
      // Capture is a convenience; the gesture works without it.
    }
    ribbon.setGestureActive(true);
  };
  const onPointerMove = (e: PointerEvent) => {
    const g = gesture.current;
    if (!g || e.pointerId !== g.pointerId || g.dragging || !moved(g, e)) return;
    g.dragging = true;
    ribbon.startDrag(g.token, g.screenX, g.screenY).catch(() => {
      if (gesture.current === g) endGesture();
    });
  };
  const onPointerUp = (e: PointerEvent) => {
    const g = gesture.current;
    if (!g || e.pointerId !== g.pointerId || g.dragging) return;
    endGesture();
    if (!moved(g, e)) ribbon.openFull();
  };
  const onPointerCancel = (e: PointerEvent) => {
    if (gesture.current?.pointerId === e.pointerId) endGesture();
  };
  const onLostCapture = (e: PointerEvent) => {
    const g = gesture.current;
    if (g && g.pointerId === e.pointerId && !g.dragging) endGesture();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      if (!e.repeat && !gesture.current) ribbon.openFull();
    } else if (e.key === ' ') {
      e.preventDefault();
      if (!e.repeat && !gesture.current) spacePressed.current = true;
    }
  };
  const onKeyUp = (e: KeyboardEvent) => {
    if (e.key !== ' ') return;
    const pressed = spacePressed.current;
    spacePressed.current = false;
    if (pressed && !gesture.current) ribbon.openFull();
  };

  const iconWarning = MIC_ICON.has(warning) || warning === 'system';
  const classes = [
    'ribbon-pill',
    `ribbon-pill--${side}`,
    floating && 'ribbon-pill--floating',
    ribbon.keylineBoost.value && 'ribbon-pill--keyline-boost',
    hovered && 'ribbon-pill--hovered',
    warning && 'ribbon-pill--warning',
    warning && `ribbon-pill--warning-${side}`,
    warning === 'system' && 'ribbon-pill--system-warning',
  ].filter(Boolean);

  return (
    <button
      ref={button}
      type="button"
      class={classes.join(' ')}
      aria-label={PILL_NAMES[warning ?? 'none']}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerCancel}
      onLostPointerCapture={onLostCapture}
      onPointerEnter={() => ribbon.reportHover(true)}
      onPointerLeave={() => ribbon.reportHover(false)}
      onKeyDown={onKeyDown}
      onKeyUp={onKeyUp}
    >
      <span class="ribbon-pill__top" aria-hidden="true">
        <span class="ribbon-pill__mark" />
        <span class="ribbon-pill__glyph">T</span>
      </span>
      <span class="ribbon-pill__slot">
        {MIC_ICON.has(warning) ? <SlashedMic /> : warning === 'system' ? <SlashedSpeaker /> : null}
        {!iconWarning && <LevelBars app={app} running={!iconWarning} />}
        <span class="ribbon-pill__time" aria-hidden={!hovered}>
          {formatPillTime(rec.elapsedSeconds.value)}
        </span>
      </span>
    </button>
  );
}
