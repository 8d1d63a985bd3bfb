// The pill's geometry, in points from the primary screen's top-left (y down):
// where the pill sits for a placement, which side is rounded, and how a drop
// point or a stored position becomes a placement.

export const PILL_WIDTH = 36;
export const PILL_HOVERED_WIDTH = 50;
export const PILL_HEIGHT = 76;
export const HOVER_INSET = (PILL_HOVERED_WIDTH - PILL_WIDTH) / 2;
export const DOCK_DISTANCE = 24;
export const DRAG_THRESHOLD = 4;
export const FULL_WIDTH = 400;
export const FULL_HEIGHT = 440;

export type Edge = 'left' | 'right';

export interface WorkArea { x: number; y: number; width: number; height: number }
export type Frame = WorkArea;

export type RibbonPlacement =
  | { mode: 'docked'; edge: Edge; y: number }
  | { mode: 'floating'; x: number; y: number };

export const DEFAULT_PLACEMENT: RibbonPlacement = { mode: 'docked', edge: 'right', y: 300 };
export const DEFAULT_WORK_AREA: WorkArea = { x: 0, y: 0, width: 1440, height: 900 };

export const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

export function placementsEqual(a: RibbonPlacement, b: RibbonPlacement): boolean {
  if (a.mode === 'docked') return b.mode === 'docked' && a.edge === b.edge && a.y === b.y;
  return b.mode === 'floating' && a.x === b.x && a.y === b.y;
}

export function workAreasEqual(a: WorkArea, b: WorkArea): boolean {
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

export function placementKey(p: RibbonPlacement): string {
  return p.mode === 'docked' ? `docked:${p.edge}:${p.y}` : `floating:${p.x}:${p.y}`;
}

const clampY = (y: number, area: WorkArea) => clamp(y, area.y, area.y + area.height - PILL_HEIGHT);
const clampX = (x: number, area: WorkArea) => clamp(x, area.x, area.x + area.width - PILL_WIDTH);

export function pillFrame(placement: RibbonPlacement, hovered: boolean, area: WorkArea): Frame {
  const width = hovered ? PILL_HOVERED_WIDTH : PILL_WIDTH;
  const y = clampY(placement.y, area);
  if (placement.mode === 'floating') {
    return { x: clampX(placement.x, area) - (hovered ? HOVER_INSET : 0), y, width, height: PILL_HEIGHT };
  }
  const x = placement.edge === 'right' ? area.x + area.width - width : area.x;
  return { x, y, width, height: PILL_HEIGHT };
}

export function pillSide(placement: RibbonPlacement, area: WorkArea): Edge {
  if (placement.mode === 'docked') return placement.edge;
  return placement.x + PILL_WIDTH / 2 >= area.x + area.width / 2 ? 'right' : 'left';
}

// The edge a pill at x (its left side, width 36 unless told) docks to, if any:
// the left edge wins when its gap is not larger than the right one.
function dockEdge(x: number, width: number, area: WorkArea): Edge | null {
  const left = x - area.x;
  const right = area.x + area.width - (x + width);
  if (left <= DOCK_DISTANCE && left <= right) return 'left';
  if (right <= DOCK_DISTANCE) return 'right';
  return null;
}

// The placement for a pill dropped with its window's top-left at (outerX,
// outerY) while it was pillWidth wide.
export function placementFromDrop(outerX: number, outerY: number, pillWidth: number, area: WorkArea): RibbonPlacement {
  const y = clampY(outerY, area);
  const edge = dockEdge(outerX, pillWidth, area);
  if (edge) return { mode: 'docked', edge, y };
  return { mode: 'floating', x: clampX(outerX + (pillWidth - PILL_WIDTH) / 2, area), y };
}

const holds = (area: WorkArea, x: number, y: number) =>
  x >= area.x && y >= area.y && x + PILL_WIDTH <= area.x + area.width && y + PILL_HEIGHT <= area.y + area.height;

const between = (v: number, a: number, b: number) => clamp(v, Math.min(a, b), Math.max(a, b));

// Fits a floating placement into the given work areas (at least one): the first
// area that holds the whole pill, else the one nearest to it. Answers the
// placement and the area chosen.
export function placementForWorkAreas(
  placement: { x: number; y: number },
  areas: readonly WorkArea[],
): { placement: RibbonPlacement; workArea: WorkArea } {
  let area = areas.find((a) => holds(a, placement.x, placement.y));
  if (!area) {
    let best = Infinity;
    for (const a of areas) {
      const dx = clampX(placement.x, a) - placement.x;
      const dy = clampY(placement.y, a) - placement.y;
      const d = dx * dx + dy * dy;
      if (d < best) {
        best = d;
        area = a;
      }
    }
  }
  if (!area) throw new Error('no work area to place the pill in');
  const x = clampX(placement.x, area);
  const y = clampY(placement.y, area);
  const edge = dockEdge(x, PILL_WIDTH, area);
  if (edge) return { placement: { mode: 'docked', edge, y }, workArea: area };
  const inner = between(x, area.x + DOCK_DISTANCE, area.x + area.width - 60);
  const fx = between(inner, area.x + HOVER_INSET, area.x + area.width - 43);
  return { placement: { mode: 'floating', x: fx, y }, workArea: area };
}
