// The pill's placement in the settings file: read once at start, written
// after each drag that produces a new one. Writes run on one chain in order;
// a failed write is tried again the next time a drag produces that placement.
import { readRibbonSetting, writeRibbonSettings, type RibbonKey } from '../state/settings';
import { placementKey, placementsEqual, type Edge, type RibbonPlacement } from './geometry';

const isEdge = (v: unknown): v is Edge => v === 'left' || v === 'right';
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// What the stored keys say, or null when they describe no placement.
export function placementFromSettings(s: Partial<Record<RibbonKey, unknown>>): RibbonPlacement | null {
  const docked = () => (isEdge(s.ribbonEdge) && isFiniteNumber(s.ribbonY) ? { mode: 'docked' as const, edge: s.ribbonEdge, y: s.ribbonY } : null);
  if (s.ribbonMode === undefined) return docked();
  if (s.ribbonMode === 'docked') return docked();
  if (s.ribbonMode === 'floating' && isFiniteNumber(s.ribbonX) && isFiniteNumber(s.ribbonY)) {
    return { mode: 'floating', x: s.ribbonX, y: s.ribbonY };
  }
  return null;
}

export async function readStoredPlacement(): Promise<RibbonPlacement | null> {
  const keys: RibbonKey[] = ['ribbonMode', 'ribbonEdge', 'ribbonX', 'ribbonY'];
  const values = await Promise.all(keys.map((k) => readRibbonSetting(k)));
  return placementFromSettings(Object.fromEntries(keys.map((k, i) => [k, values[i]])));
}

function entriesOf(p: RibbonPlacement): Array<[RibbonKey, unknown]> {
  return p.mode === 'docked'
    ? [['ribbonMode', 'docked'], ['ribbonEdge', p.edge], ['ribbonY', p.y]]
    : [['ribbonMode', 'floating'], ['ribbonX', p.x], ['ribbonY', p.y]];
}

const same = (a: RibbonPlacement | null, b: RibbonPlacement | null) => a !== null && b !== null && placementsEqual(a, b);

export class PlacementWriter {
  private writing = new Set<string>();
  private failed = new Set<string>();
  private lastAttempted: RibbonPlacement | null = null;
  private lastStored: RibbonPlacement | null = null;
  private newest: RibbonPlacement | null = null;
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly write: (entries: Array<[RibbonKey, unknown]>) => Promise<void> = writeRibbonSettings) {}

  // The placement read at start is the one known stored.
  knownStored(p: RibbonPlacement): void {
    this.lastStored = p;
  }

  // A drag produced `p`; `before` is the placement it replaced.
  afterDrag(p: RibbonPlacement, before: RibbonPlacement): void {
    const busy = this.writing.size > 0;
    const wanted =
      this.failed.has(placementKey(p)) ||
      (!same(p, this.lastAttempted) && !(!busy && same(p, this.lastStored)) && (!placementsEqual(p, before) || busy));
    if (!wanted) return;
    this.newest = p;
    this.store(p);
  }

  // Settles once every write asked for so far has ended.
  idle(): Promise<void> {
    return this.chain;
  }

  private store(p: RibbonPlacement): void {
    const key = placementKey(p);
    if (this.writing.has(key)) return;
    this.lastAttempted = p;
    this.writing.add(key);
    this.chain = this.chain.then(async () => {
      let ok = true;
      try {
        await this.write(entriesOf(p));
      } catch {
        ok = false;
      }
      this.writing.delete(key);
      if (ok) {
        this.failed.delete(key);
        if (same(this.newest, p) && same(this.lastAttempted, p)) this.lastStored = p;
      } else this.failed.add(key);
      if (this.newest && !same(this.newest, this.lastAttempted)) this.store(this.newest);
    });
  }
}
