import { describe, expect, it } from 'vitest';
import {
  pillFrame,
  pillSide,
  placementForWorkAreas,
  placementFromDrop,
  type RibbonPlacement,
  type WorkArea,
} from '../../src/ribbon/geometry';
import { PlacementWriter, placementFromSettings } from '../../src/ribbon/placementStore';
import { formatPillTime, pillWarning, type PillWarningInput } from '../../src/ribbon/pillState';

const area: WorkArea = { x: 0, y: 0, width: 1440, height: 900 };
const right: WorkArea = { x: 1440, y: 0, width: 1280, height: 800 };
const docked = (edge: 'left' | 'right', y: number): RibbonPlacement => ({ mode: 'docked', edge, y });
const floating = (x: number, y: number): RibbonPlacement => ({ mode: 'floating', x, y });

describe('pill frame and side', () => {
  it.each<[string, RibbonPlacement, boolean, WorkArea, [number, number, number]]>([
    ['docked right at rest', docked('right', 300), false, area, [1404, 300, 36]],
    ['docked right hovered widens inwards', docked('right', 300), true, area, [1390, 300, 50]],
    ['docked left hovered', docked('left', 300), true, area, [0, 300, 50]],
    ['floating hovered widens both ways', floating(100, 200), true, area, [93, 200, 50]],
    ['floating clamped into the area', floating(-50, 2000), false, area, [0, 824, 36]],
    ['docked on a second monitor', docked('right', -10), false, right, [2684, 0, 36]],
  ])('%s', (_name, placement, hovered, workArea, [x, y, width]) => {
    expect(pillFrame(placement, hovered, workArea)).toEqual({ x, y, width, height: 76 });
  });

  it.each<[RibbonPlacement, 'left' | 'right']>([
    [docked('left', 0), 'left'],
    [floating(701, 0), 'left'],
    [floating(702, 0), 'right'],
  ])('%j is rounded on the %s', (placement, side) => {
    expect(pillSide(placement, area)).toBe(side);
  });
});

describe('placementFromDrop', () => {
  it.each<[string, number, number, number, WorkArea, RibbonPlacement]>([
    ['20 from the left docks left', 20, 100, 36, area, docked('left', 100)],
    ['30 from the left floats', 30, 100, 36, area, floating(30, 100)],
    ['24 from the right docks right', 1380, 100, 36, area, docked('right', 100)],
    ['25 from the right floats', 1379, 100, 36, area, floating(1379, 100)],
    ['a hovered drop floats at its resting x', 500, 100, 50, area, floating(507, 100)],
    ['y is clamped into the area', 500, 880, 36, area, floating(500, 824)],
    ['too narrow: the left wins when not farther', 10, 0, 36, { x: 0, y: 0, width: 56, height: 900 }, docked('left', 0)],
    ['too narrow: the right when nearer', 12, 0, 36, { x: 0, y: 0, width: 56, height: 900 }, docked('right', 0)],
    ['on a second monitor', 1450, 50, 36, right, docked('left', 50)],
  ])('%s', (_name, x, y, width, workArea, expected) => {
    expect(placementFromDrop(x, y, width, workArea)).toEqual(expected);
  });
});

describe('placementForWorkAreas', () => {
  const areas = [area, right];
  it.each<[string, { x: number; y: number }, RibbonPlacement, WorkArea]>([
    ['inside the first area stays', { x: 500, y: 300 }, floating(500, 300), area],
    ['inside the second area stays there', { x: 2000, y: 300 }, floating(2000, 300), right],
    ['outside every monitor goes to the nearest, clamped', { x: 5000, y: 300 }, docked('right', 300), right],
    ['below both monitors, clamped and floating', { x: 700, y: 5000 }, floating(700, 824), area],
    ['within 24 of the left edge docks', { x: 20, y: 300 }, docked('left', 300), area],
    ['the dock gap kept clear of the edge', { x: 30, y: 300 }, floating(30, 300), area],
    ['across both monitors: the nearer one', { x: 1430, y: 300 }, docked('left', 300), right],
  ])('%s', (_name, p, placement, workArea) => {
    expect(placementForWorkAreas(p, areas)).toEqual({ placement, workArea });
  });

  it('keeps a floating pill clear of the dock distance in a narrow area', () => {
    // 24 + 36 > width - 24: both ranges are taken from their smaller end.
    const narrow = { x: 0, y: 0, width: 90, height: 900 };
    expect(placementForWorkAreas({ x: 27, y: 0 }, [narrow]).placement).toEqual(floating(27, 0));
  });
});

describe('stored placement', () => {
  it.each<[string, Record<string, unknown>, RibbonPlacement | null]>([
    ['docked', { ribbonMode: 'docked', ribbonEdge: 'left', ribbonY: 40 }, docked('left', 40)],
    ['floating', { ribbonMode: 'floating', ribbonX: 10, ribbonY: 40, ribbonEdge: 'left' }, floating(10, 40)],
    ['no mode, edge and y', { ribbonEdge: 'right', ribbonY: 12 }, docked('right', 12)],
    ['no mode, no edge', { ribbonY: 12 }, null],
    ['floating without x', { ribbonMode: 'floating', ribbonY: 40 }, null],
    ['docked with a bad edge', { ribbonMode: 'docked', ribbonEdge: 'top', ribbonY: 40 }, null],
    ['a y that is not finite', { ribbonMode: 'docked', ribbonEdge: 'left', ribbonY: '40' }, null],
    ['an unknown mode', { ribbonMode: 'pinned', ribbonEdge: 'left', ribbonY: 40 }, null],
  ])('%s', (_name, stored, expected) => {
    expect(placementFromSettings(stored)).toEqual(expected);
  });

  it('writes new placements in order, skips the known stored one, and writes a failed one again', async () => {
    const written: string[] = [];
    let failNext = false;
    const writer = new PlacementWriter(async (entries) => {
      if (failNext) {
        failNext = false;
        throw new Error('disk full');
      }
      written.push(entries.map(([k, v]) => `${k}=${v}`).join(' '));
    });
    writer.knownStored(docked('right', 300));
    writer.afterDrag(docked('right', 300), floating(500, 300));
    writer.afterDrag(floating(500, 300), docked('right', 300));
    writer.afterDrag(docked('left', 10), floating(500, 300));
    await writer.idle();
    expect(written).toEqual(['ribbonMode=floating ribbonX=500 ribbonY=300', 'ribbonMode=docked ribbonEdge=left ribbonY=10']);

    failNext = true;
    writer.afterDrag(floating(9, 9), docked('left', 10));
    await writer.idle();
    writer.afterDrag(floating(9, 9), floating(9, 9));
    await writer.idle();
    expect(written.at(-1)).toBe('ribbonMode=floating ribbonX=9 ribbonY=9');
    expect(written).toHaveLength(3);
  });
});

describe('pill display', () => {
  it.each([
    [-5, '0:00'],
    [59.9, '0:59'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [36_061, '10:01:01'],
  ])('%d seconds show as %s', (secs, text) => {
    expect(formatPillTime(secs)).toBe(text);
  });

  const calm: PillWarningInput = {
    stopping: false,
    systemDied: false,
    micMuteUnknown: false,
    sessionLimit: false,
    micDisconnected: false,
    muted: false,
    micSilent: false,
    stalled: false,
  };
  it.each<[Partial<PillWarningInput>, string | null]>([
    [{}, null],
    [{ stalled: true, micSilent: true }, 'micSilent'],
    [{ micDisconnected: true, muted: true, stalled: true }, 'stalled'],
    [{ micDisconnected: true, sessionLimit: true }, 'sessionLimit'],
    [{ systemDied: true, sessionLimit: true }, 'system'],
    [{ micMuteUnknown: true, sessionLimit: true }, 'micMuteFailed'],
    [{ micMuteUnknown: true, systemDied: true }, 'system'],
    [{ stopping: true, systemDied: true }, null],
  ])('%j warns of %s', (change, warning) => {
    expect(pillWarning({ ...calm, ...change })).toBe(warning);
  });
});
