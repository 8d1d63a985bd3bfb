// Level rings drawn once per animation frame by setting element styles
// directly, so a level message never re-renders a screen.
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

const rest = (el: HTMLElement) => {
  el.style.opacity = '0';
  el.style.transform = 'scale(0.9)';
};

// The microphone rings: `level` answers the latest level, or null while the
// rings rest (muted, failed or no source).
export function useMicRings(rings: RefObject<HTMLElement | null>[], specs: RingSpec[], level: () => number | null): void {
  useEffect(() => {
    let s = 0;
    let frame = 0;
    const draw = () => {
      const l = reducedMotion.peek() ? null : level();
      if (l === null) {
        s = 0;
        for (const r of rings) if (r.current) rest(r.current);
      } else {
        s = 0.8 * s + 0.2 * l;
        const i = Math.min(6 * s, 1);
        rings.forEach((r, k) => {
          const el = r.current;
          if (!el) return;
          el.style.opacity = String(Math.min(specs[k].factor * i, specs[k].cap));
          el.style.transform = `scale(${specs[k].base + (1 - specs[k].base) * i})`;
        });
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, []);
}

// The session circle's ripples follow the system level.
export function useSessionRipples(rings: RefObject<HTMLElement | null>[], level: () => number | null): void {
  useEffect(() => {
    let s = 0;
    let frame = 0;
    const draw = () => {
      const l = level();
      if (l === null || reducedMotion.peek()) {
        s = 0;
        for (const r of rings) if (r.current) r.current.style.opacity = '0';
      } else {
        s = 0.82 * s + 0.18 * l;
        for (const r of rings) {
          if (!r.current) continue;
          r.current.style.opacity = String(Math.min(1, 10 * s));
          r.current.style.transform = `scale(${1 + 0.12 * s})`;
        }
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, []);
}
