// Level rings drawn once per animation frame by setting element styles
// directly, so a level message never re-renders a screen. A style is written
// only when it changes visibly, and the frames stop while the rings have
// settled: an unchanged picture costs no paint. A settled loop keeps no timer
// either; it sleeps until what it draws from changes.
import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';
import { effect } from '@preact/signals';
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

const SETTLED = 1e-3;

type Styles = Array<{ el: HTMLElement; opacity: number; scale: number } | null>;

// Runs `step` once per frame while it answers that something still moves.
// `input` must read what it depends on through signals (`.value`): once
// settled, the loop watches them and resumes on the first change (a new level,
// mute, a failure, reduced motion), with no timer running meanwhile.
function useLevelLoop(input: () => number | null, step: (l: number | null) => boolean): void {
  useEffect(() => {
    let frame = 0;
    let unwatch: (() => void) | null = null;
    let lastInput: number | null | undefined;
    const read = () => (reducedMotion.value ? null : input());
    const draw = () => {
      frame = 0;
      unwatch?.();
      unwatch = null;
      const l = read();
      lastInput = l;
      if (step(l)) frame = requestAnimationFrame(draw);
      else unwatch = effect(() => {
        if (read() !== lastInput && !frame) frame = requestAnimationFrame(draw);
      });
    };
    frame = requestAnimationFrame(draw);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      unwatch?.();
    };
    // One loop for the component's life: the callers' functions are new on every
    // render, and a new one must not restart the loop.
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
