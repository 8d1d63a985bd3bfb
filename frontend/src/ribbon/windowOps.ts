// The window operations ribbon mode performs, over the window plug-in and the
// overlay commands. Each plug-in operation is followed by a main-thread
// barrier, so the native change has been made before the next step starts.
import { invoke } from '../ipc';
import { appWindow } from '../native/window';
import { outerPositionInPoints } from './desktop';
import type { Edge, Frame } from './geometry';

export type TracePhase = 'begin' | 'before' | 'after' | 'error';

export interface WindowOps {
  unminimize(): Promise<void>;
  // Without the title bar, the minimise interception is turned off first; a
  // sequence number traces the three inner steps.
  setDecorations(decorated: boolean, sequence?: number): Promise<void>;
  setShadow(on: boolean): Promise<void>;
  setAlwaysOnTop(on: boolean): Promise<void>;
  setVisibleOnAllWorkspaces(on: boolean): Promise<void>;
  setFocus(): Promise<void>;
  setFrameAnimated(frame: Frame, animate: boolean, durationMs?: number): Promise<void>;
  setFullscreenAuxiliary(enabled: boolean, restoreSequence?: number): Promise<void>;
  setHoverTracking(enabled: boolean, restoreSequence?: number, entrySequence?: number): Promise<void>;
  setMinimizeInterception(enabled: boolean): Promise<void>;
  setPillBackplate(enabled: boolean, edge?: Edge, entrySequence?: number): Promise<void>;
  setWindowAlpha(target: number, durationMs?: number): Promise<void>;
  // The window's outer top-left in points.
  outerPosition(): Promise<{ x: number; y: number }>;
  // Never fails: a trace line that cannot be written is dropped.
  traceEntryMarker(sequence: number, operation: string, phase: TracePhase, replace?: boolean): Promise<void>;
}

// Runs `step` between "before" and "after" trace lines ("error" when it
// throws; the failure is passed on).
export async function traced<T>(ops: WindowOps, sequence: number, operation: string, step: () => Promise<T>): Promise<T> {
  await ops.traceEntryMarker(sequence, operation, 'before');
  try {
    const result = await step();
    await ops.traceEntryMarker(sequence, operation, 'after');
    return result;
  } catch (e) {
    await ops.traceEntryMarker(sequence, operation, 'error');
    throw e;
  }
}

const barrier = () => invoke('main_thread_barrier').then(() => undefined);
const thenBarrier = (op: Promise<unknown>) => op.then(barrier);
const drop = <T extends Record<string, unknown>>(args: T) =>
  Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined)) as T;

export function nativeWindowOps(): WindowOps {
  const ops: WindowOps = {
    unminimize: () => thenBarrier(appWindow.unminimize()),
    async setDecorations(decorated, sequence) {
      if (decorated) return thenBarrier(appWindow.setDecorations(true));
      const steps: Array<[string, () => Promise<unknown>]> = [
        ['decorations.minimize_interception', () => ops.setMinimizeInterception(false)],
        ['decorations.style_mask', () => appWindow.setDecorations(false)],
        ['decorations.main_thread_barrier', barrier],
      ];
      for (const [name, step] of steps) {
        if (sequence === undefined) await step();
        else await traced(ops, sequence, name, step);
      }
    },
    setShadow: (on) => thenBarrier(appWindow.setShadow(on)),
    setAlwaysOnTop: (on) => thenBarrier(appWindow.setAlwaysOnTop(on)),
    setVisibleOnAllWorkspaces: (on) => thenBarrier(appWindow.setVisibleOnAllWorkspaces(on)),
    setFocus: () => thenBarrier(appWindow.setFocus()),
    setFrameAnimated: async (frame, animate, durationMs) => {
      await invoke('set_frame_animated', drop({ ...frame, animate, durationMs }));
    },
    setFullscreenAuxiliary: async (enabled, restoreSequence) => {
      await invoke('set_fullscreen_auxiliary', drop({ enabled, restoreSequence }));
    },
    setHoverTracking: async (enabled, restoreSequence, entrySequence) => {
      await invoke(
        'set_hover_tracking',
        drop({ enabled, restoreSequence: enabled ? undefined : restoreSequence, entrySequence }),
      );
    },
    setMinimizeInterception: async (enabled) => {
      await invoke('set_minimize_interception', { enabled });
    },
    setPillBackplate: async (enabled, edge, entrySequence) => {
      await invoke('set_pill_backplate', drop({ enabled, edge, entrySequence }));
    },
    setWindowAlpha: async (target, durationMs) => {
      await invoke('set_window_alpha', drop({ target, durationMs }));
    },
    outerPosition: outerPositionInPoints,
    traceEntryMarker: async (sequence, operation, phase, replace = false) => {
      await invoke('write_ribbon_entry_trace', { sequence, operation, phase, replace }).catch(() => {});
    },
  };
  return ops;
}
