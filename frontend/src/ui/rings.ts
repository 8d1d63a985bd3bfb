// Level rings drawn once per animation frame by setting element styles
// directly, so a level message never re-renders a screen. A style is written
// only when it changes visibly, and the frames stop while the rings have
// settled: an unchanged picture costs no paint. A settled loop keeps no timer
// either; it sleeps until what it draws from changes.
import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';
import { effect } from '@preact/signals';
import { reducedMotion } from '../state/motion';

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

// The smoothed level s follows the input once per frame, s := keep s +
// (1 - keep) level, and `draw` shows it (null: the rings rest at no level);
// it answers true when it needs one more frame to finish what it showed.
// The frames run while s moves by more than SETTLED or `draw` asks. `input`
// must read what it depends on through signals (`.value`): once settled, the
// loop watches them and asks for a frame only when one would show something
// new (a level far enough from s, mute, a failure, reduced motion). A new
// level that would not move s costs nothing: no frame, no timer.
function useLevelLoop(input: () => number | null, keep: number, draw: (s: number | null) => boolean): void {
  useEffect(() => {
    let frame = 0;
    let unwatch: (() => void) | null = null;
    let s = 0;
    let resting = true; // last drawn with no level
    const read = () => (reducedMotion.value ? null : input());
    const changes = (l: number | null) =>
      l === null ? !resting : resting || Math.abs((1 - keep) * (l - s)) > SETTLED;
    const tick = () => {
      frame = 0;
      unwatch?.();
      unwatch = null;
      const l = read();
      let moving: boolean;
      if (l === null) {
        s = 0;
        resting = true;
        moving = draw(null);
      } else {
        const next = keep * s + (1 - keep) * l;
        moving = Math.abs(next - s) > SETTLED;
        s = next;
        resting = false;
        moving = draw(s) || moving;
      }
      if (moving) frame = requestAnimationFrame(tick);
      else unwatch = effect(() => {
        if (changes(read()) && !frame) frame = requestAnimationFrame(tick);
      });
    };
    frame = requestAnimationFrame(tick);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      unwatch?.();
    };
    // One loop for the component's life: the callers' functions are new on every
    // render, and a new one must not restart the loop.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

// Sets the ring's style when it differs visibly from what it shows; answers
// true when a part of it waits for the next frame. A ring that fades out keeps
// its scale in that frame and takes the new one in the next: painting on the
// CPU, WebKitGTK does not repaint the old bounds of a ring whose opacity falls
// to 0 while its transform changes, and the old ring stays on the screen.
function paint(el: HTMLElement | null, shown: Styles, k: number, opacity: number, scale: number | null): boolean {
  if (!el) return false;
  const o = Math.round(opacity * 100) / 100;
  let sc = scale === null ? null : Math.round(scale * 500) / 500;
  // A ring drawn anew (its screen part re-mounted) starts from its markup.
  const prev = shown[k]?.el === el ? shown[k] : null;
  if (prev && prev.opacity === o && prev.scale === (sc ?? prev.scale)) return false;
  const fading = o === 0 && prev !== null && prev.opacity > 0 && sc !== null && sc !== prev.scale;
  if (fading) sc = null;
  el.style.opacity = String(o);
  if (sc !== null) el.style.transform = `scale(${sc})`;
  shown[k] = { el, opacity: o, scale: sc ?? prev?.scale ?? 1 };
  return fading;
}

// The microphone rings: `level` answers the latest level, or null while the
// rings rest (muted, failed or no source).
export function useMicRings(rings: RefObject<HTMLElement | null>[], specs: RingSpec[], level: () => number | null): void {
  const shown: Styles = rings.map(() => null);
  useLevelLoop(level, 0.8, (s) => {
    const i = s === null ? 0 : Math.min(6 * s, 1);
    return rings
      .map((r, k) =>
        paint(
          r.current,
          shown,
          k,
          Math.min(specs[k].factor * i, specs[k].cap),
          s === null ? 0.9 : specs[k].base + (1 - specs[k].base) * i,
        ),
      )
      .some(Boolean);
  });
}

// The session circle's ripples follow the system level.
export function useSessionRipples(rings: RefObject<HTMLElement | null>[], level: () => number | null): void {
  const shown: Styles = rings.map(() => null);
  useLevelLoop(level, 0.82, (s) =>
    rings
      .map((r, k) => paint(r.current, shown, k, s === null ? 0 : Math.min(1, 10 * s), s === null ? null : 1 + 0.12 * s))
      .some(Boolean),
  );
}
