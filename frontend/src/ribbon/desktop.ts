// The window plug-in reports positions in physical pixels from the root
// window's top-left; the overlay commands, the drag's answer and ribbon mode
// work in points from the primary screen's top-left. These read the plug-in
// and answer in that one space.
import { appWindow, type Monitor } from '../native/window';
import type { WorkArea } from './geometry';

export const MONITOR_UNAVAILABLE = 'current monitor is unavailable';

interface Space {
  origin: { x: number; y: number }; // the primary screen's top-left, physical
  scale: number; // the window's scale factor
}

async function space(): Promise<Space> {
  const [primary, scale] = await Promise.all([
    appWindow.primaryMonitor().catch(() => null),
    appWindow.scaleFactor(),
  ]);
  return { origin: primary?.position ?? { x: 0, y: 0 }, scale };
}

function areaOf(m: Monitor, s: Space, scale = s.scale): WorkArea {
  const { position, size } = m.workArea;
  return {
    x: (position.x - s.origin.x) / scale,
    y: (position.y - s.origin.y) / scale,
    width: size.width / scale,
    height: size.height / scale,
  };
}

// A pointer event's screen position, which the web view gives in the
// toolkit's pixels (physical / scale) from the root window's top-left.
export async function screenPointInPoints(screenX: number, screenY: number): Promise<{ x: number; y: number }> {
  const s = await space();
  return { x: (screenX * s.scale - s.origin.x) / s.scale, y: (screenY * s.scale - s.origin.y) / s.scale };
}

// The window's outer top-left.
export async function outerPositionInPoints(): Promise<{ x: number; y: number }> {
  const [p, s] = await Promise.all([appWindow.outerPosition(), space()]);
  return { x: (p.x - s.origin.x) / s.scale, y: (p.y - s.origin.y) / s.scale };
}

// The work area of the window's current monitor, or null when there is none.
export async function currentMonitorArea(): Promise<{ area: WorkArea; scale: number } | null> {
  const [m, s] = await Promise.all([appWindow.currentMonitor(), space()]);
  return m ? { area: areaOf(m, s), scale: s.scale } : null;
}

export async function currentWorkArea(): Promise<WorkArea> {
  const current = await currentMonitorArea();
  if (!current) throw new Error(MONITOR_UNAVAILABLE);
  return current.area;
}

// Every monitor's work area, each by its own scale (the window's when it
// reports none); `fallback` when the list cannot be read or is empty.
export async function allWorkAreas(fallback: WorkArea): Promise<WorkArea[]> {
  try {
    const [list, s] = await Promise.all([appWindow.availableMonitors(), space()]);
    if (list.length > 0) return list.map((m) => areaOf(m, s, m.scaleFactor || s.scale));
  } catch {
    // The fallback stands in.
  }
  return [fallback];
}
