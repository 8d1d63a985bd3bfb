// Level rings drawn once per animation frame by setting element styles
// directly, so a level message never re-renders a screen. A style is written
// only when it changes visibly, and the frames stop while the rings have
// settled and no new level arrived: an unchanged picture costs no paint.
import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';
import { reducedMotion } from './motion';

export interface RingSpec {
  // opacity = min(factor * intensity, cap)
  factor: number;
  cap: number;
  // scale = base + (1 - base) * intensity
  base: number;
}

// The setup screen's rings behind the mute button; the recording's ripples
// use the same scales with smaller opacities.
export const SETUP_RINGS: RingSpec[] = [
  { factor: 0.8, cap: 0.38, base: 0.95 },
  { factor: 0.5, cap: 0.22, base: 0.93 },
  { factor: 0.3, cap: 0.12, base: 0.9 },
];
export const RECORDING_MIC_RINGS: RingSpec[] = [
  { factor: 0.6, cap: 0.28, base: 0.95 },
  { factor: 0.4, cap: 0.15, base: 0.93 },
  { factor: 0.2, cap: 0.05, base: 0.9 },
];

// How often a settled loop looks for a new level (level messages come at most
// every 67 ms).
const IDLE_POLL_MS = 50;
const SETTLED = 1e-3;

type Styles = Array<{ el: HTMLElement; opacity: number; scale: number } | null>;

// Runs `step` once per frame while it answers that something still moves;
// once settled, looks every IDLE_POLL_MS for a change of `input` and resumes.
function useLevelLoop(input: () => number | null, step: (l: number | null) => boolean): void {
  useEffect(() => {
    let frame = 0;
    let poll: ReturnType<typeof setTimeout> | null = null;
    let lastInput: number | null | undefined;
    const draw = () => {
      frame = 0;
      const l = reducedMotion.peek() ? null : input();
      lastInput = l;
      if (step(l)) frame = requestAnimationFrame(draw);
      else poll = setTimeout(watch, IDLE_POLL_MS);
    };
    const watch = () => {
      poll = null;
      const l = reducedMotion.peek() ? null : input();
      if (l !== lastInput) frame = requestAnimationFrame(draw);
      else poll = setTimeout(watch, IDLE_POLL_MS);
    };
    frame = requestAnimationFrame(draw);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      if (poll) clearTimeout(poll);
    };
  }, []);
}

// Sets the ring's style when it differs visibly from what it shows.
function paint(el: HTMLElement | null, shown: Styles, k: number, opacity: number, scale: number | null): void {
  if (!el) return;
  const o = Math.round(opacity * 100) / 100;
  const sc = scale === null ? null : Math.round(scale * 500) / 500;
  // A ring drawn anew (its screen part re-mounted) starts from its markup.
  const prev = shown[k]?.el === el ? shown[k] : null;
  if (prev && prev.opacity === o && prev.scale === (sc ?? prev.scale)) return;
  el.style.opacity = String(o);
  if (sc !== null) el.style.transform = `scale(${sc})`;
  shown[k] = { el, opacity: o, scale: sc ?? prev?.scale ?? 1 };
}

// The microphone rings: `level` answers the latest level, or null while the
// rings rest (muted, failed or no source).
export function useMicRings(rings: RefObject<HTMLElement | null>[], specs: RingSpec[], level: () => number | null): void {
  const shown: Styles = rings.map(() => null);
  let s = 0;
  useLevelLoop(level, (l) => {
    if (l === null) {
      s = 0;
      rings.forEach((r, k) => paint(r.current, shown, k, 0, 0.9));
      return false;
    }
    const next = 0.8 * s + 0.2 * l;
    const moving = Math.abs(next - s) > SETTLED;
    s = next;
    const i = Math.min(6 * s, 1);
    rings.forEach((r, k) =>
      paint(r.current, shown, k, Math.min(specs[k].factor * i, specs[k].cap), specs[k].base + (1 - specs[k].base) * i),
    );
    return moving;
  });
}

// The session circle's ripples follow the system level.
export function useSessionRipples(rings: RefObject<HTMLElement | null>[], level: () => number | null): void {
  const shown: Styles = rings.map(() => null);
  let s = 0;
  useLevelLoop(level, (l) => {
    if (l === null) {
      s = 0;
      rings.forEach((r, k) => paint(r.current, shown, k, 0, null));
      return false;
    }
    const next = 0.82 * s + 0.18 * l;
    const moving = Math.abs(next - s) > SETTLED;
    s = next;
    rings.forEach((r, k) => paint(r.current, shown, k, Math.min(1, 10 * s), 1 + 0.12 * s));
    return moving;
  });
}
