// The only issuer of window changes in ribbon mode. It runs one sequence of
// window operations at a time (entering the pill, updating it, leaving it) and
// never interrupts one: targets requested meanwhile collapse into the newest,
// which is taken when the running sequence ends. A failed sequence rolls the
// window back to its full form.
import {
  FULL_HEIGHT,
  FULL_WIDTH,
  pillFrame,
  pillSide,
  placementsEqual,
  workAreasEqual,
  type RibbonPlacement,
  type WorkArea,
} from './geometry';
import { traced, type WindowOps } from './windowOps';

export type Form = 'full' | 'pill';

export interface RibbonTarget {
  form: Form;
  hovered: boolean;
  placement: RibbonPlacement;
  workArea: WorkArea;
  animate: boolean;
  fastRestore: boolean;
  reassertEpoch: number;
}

export const FADE_OUT_MS = 140;
export const FADE_IN_MS = 150;
export const PILL_MOVE_MS = 200;
export const CONTENT_READY_LIMIT_MS = 1000;
export const ALPHA_RECOVERY_MS = 1000;
export const CONTENT_SWAP_TIMED_OUT = 'content swap readiness timed out';

// Equal as far as the window is concerned: any two full targets are.
export function sameWindow(a: RibbonTarget, b: RibbonTarget): boolean {
  if (a.form === 'full' && b.form === 'full') return true;
  return (
    a.form === b.form &&
    a.hovered === b.hovered &&
    placementsEqual(a.placement, b.placement) &&
    workAreasEqual(a.workArea, b.workArea) &&
    a.reassertEpoch === b.reassertEpoch
  );
}

export interface SequencerHost {
  // The form now applied to the window.
  applied(form: Form): void;
  // Renders the form; `contentReady(generation)` is expected once it is laid out.
  swapContent(form: Form, generation: number): void;
  // A pill entry or update failed and the window is full again.
  entryFailed(): void;
}

class Disposed extends Error {}

export class RibbonSequencer {
  private newest: RibbonTarget | null = null;
  private appliedTarget: RibbonTarget | null = null;
  private fullPosition: { x: number; y: number } | null = null;
  private counter = 0;
  private notifiedCounter = 0;
  private running = false;
  private settled: Promise<void> = Promise.resolve();
  private disposed = false;
  private pendingRollback: { focus: boolean } | null = null;
  private alphaRecovery: ReturnType<typeof setTimeout> | null = null;
  private lastNotified: Form = 'full';
  private waiter: { generation: number; finish(error?: Error): void } | null = null;
  // The window was moved by other means (a drag): the applied pill's frame
  // no longer tells where the window is.
  private frameStale = false;

  constructor(
    private readonly ops: WindowOps,
    private readonly host: SequencerHost,
  ) {}

  request(target: RibbonTarget): void {
    if (this.disposed) return;
    this.clearAlphaRecovery();
    this.newest = structuredClone(target);
    this.counter++;
    if (this.running) return;
    this.running = true;
    this.settled = this.loop();
  }

  // The window has been moved without the sequencer: the next pill target is
  // applied to the window even when it equals the applied one.
  windowMoved(): void {
    this.frameStale = true;
  }

  contentReady(generation: number): void {
    if (this.waiter?.generation === generation) this.waiter.finish();
  }

  dispose(): void {
    this.disposed = true;
    this.newest = null;
    this.clearAlphaRecovery();
    this.waiter?.finish(new Error(CONTENT_SWAP_TIMED_OUT));
    const opaque = () => void this.ops.setWindowAlpha(1, 0).catch(() => {});
    opaque();
    if (this.running) void this.settled.then(opaque);
  }

  private clearAlphaRecovery(): void {
    if (this.alphaRecovery !== null) clearTimeout(this.alphaRecovery);
    this.alphaRecovery = null;
  }

  private async loop(): Promise<void> {
    try {
      await this.run();
    } catch {
      this.running = false;
    }
  }

  // Lowers the running flag in the same turn as the loop decides to stop, so
  // a request made right after starts a new loop.
  private halt(): void {
    this.running = false;
  }

  private async run(): Promise<void> {
    for (;;) {
      if (this.disposed || !this.newest) return this.halt();
      const newest = this.newest;
      const counter = this.counter;
      if (this.pendingRollback) {
        const ok = await this.rollBack(this.pendingRollback.focus, newest.animate);
        if (!ok) {
          if (this.disposed || this.counter === counter) return this.halt();
          continue;
        }
        this.pendingRollback = null;
        this.appliedTarget = { ...newest, form: 'full', hovered: false };
        this.notifyFull();
        continue;
      }
      const applied = this.appliedTarget;
      if (!applied && newest.form === 'full') {
        this.appliedTarget = newest;
        this.notificationRule();
        if (this.counter === counter) return this.halt();
        continue;
      }
      const stale = this.frameStale && applied?.form === 'pill' && newest.form === 'pill';
      if (applied && sameWindow(applied, newest) && !stale) {
        this.notificationRule();
        if (this.counter === counter) return this.halt();
        continue;
      }
      const target = structuredClone(newest);
      const sequence = counter;
      try {
        if (target.form === 'full') await this.exit(target, sequence);
        else if (applied?.form === 'pill' && applied.reassertEpoch === target.reassertEpoch) {
          this.frameStale = false;
          await this.update(applied, target);
        } else await this.entry(applied, target, sequence);
      } catch {
        if (this.disposed) return this.halt();
        const focus = target.form === 'full';
        if (await this.rollBack(focus, target.animate)) {
          this.appliedTarget = { ...target, form: 'full', hovered: false };
          this.notifyFull();
          if (target.form === 'pill' && this.counter === sequence) this.host.entryFailed();
          this.notificationRule();
        } else this.pendingRollback = { focus };
        if (this.counter === sequence) return this.halt();
        continue;
      }
      if (this.disposed) return this.halt();
      this.appliedTarget = target;
      this.notificationRule();
    }
  }

  private notifyFull(): void {
    if (this.lastNotified === 'full') return;
    this.lastNotified = 'full';
    this.host.applied('full');
  }

  private notificationRule(): void {
    const applied = this.appliedTarget;
    const newest = this.newest;
    if (!applied || !newest) return;
    if (applied.form === 'full' && newest.form === 'full') this.appliedTarget = { ...newest };
    if (sameWindow(this.appliedTarget!, newest) && this.counter !== this.notifiedCounter) {
      this.notifiedCounter = this.counter;
      this.lastNotified = this.appliedTarget!.form;
      this.host.applied(this.lastNotified);
    }
  }

  // Runs a step unless the sequencer has been disposed meanwhile.
  private async step<T>(op: () => Promise<T>): Promise<T> {
    if (this.disposed) throw new Disposed();
    return op();
  }

  private async entry(applied: RibbonTarget | null, target: RibbonTarget, s: number): Promise<void> {
    const ops = this.ops;
    const fade = (ms: number) => (target.animate ? ms : 0);
    const run = <T>(name: string, op: () => Promise<T>) => this.step(() => traced(ops, s, name, op));
    await this.step(() => ops.traceEntryMarker(s, 'entry', 'begin', true));
    const fresh = applied?.form !== 'pill';
    if (fresh) this.fullPosition = null;
    await run('unminimize', () => ops.unminimize());
    await run('alpha_hide', () => ops.setWindowAlpha(0, fade(FADE_OUT_MS)));
    if (fresh) this.fullPosition = await run('outer_position', () => ops.outerPosition());
    await run('decorations', () => ops.setDecorations(false, s));
    await run('shadow', () => ops.setShadow(false));
    await run('always_on_top', () => ops.setAlwaysOnTop(true));
    await run('all_workspaces', () => ops.setVisibleOnAllWorkspaces(true));
    await run('fullscreen_auxiliary', () => ops.setFullscreenAuxiliary(true));
    await run('hover_tracking', () => ops.setHoverTracking(true, undefined, s));
    const edge = pillSide(target.placement, target.workArea);
    await run('backplate', () => ops.setPillBackplate(true, edge, s));
    const frame = pillFrame(target.placement, target.hovered, target.workArea);
    this.frameStale = false;
    await run('frame', () => ops.setFrameAnimated(frame, false));
    await run('content_ready', () => this.swap('pill', s));
    await run('alpha_show', () => ops.setWindowAlpha(1, fade(FADE_IN_MS)));
  }

  private async update(applied: RibbonTarget, target: RibbonTarget): Promise<void> {
    const ops = this.ops;
    const p = target.placement;
    if (p.mode === 'docked' && p.edge !== pillSide(applied.placement, applied.workArea)) {
      await this.step(() => ops.setPillBackplate(true, p.edge));
    }
    const frame = pillFrame(p, target.hovered, target.workArea);
    const narrowsAtOnce =
      applied.placement.mode === 'floating' && applied.hovered && p.mode === 'floating' && !target.hovered;
    if (narrowsAtOnce) await this.step(() => ops.setFrameAnimated(frame, false));
    else await this.step(() => ops.setFrameAnimated(frame, target.animate, PILL_MOVE_MS));
  }

  private async exit(target: RibbonTarget, s: number): Promise<void> {
    const ops = this.ops;
    const animate = target.animate;
    await this.step(() => ops.setWindowAlpha(0, animate ? FADE_OUT_MS : 0));
    await this.step(() => ops.setHoverTracking(false, s));
    await this.step(() => ops.setFullscreenAuxiliary(false, s));
    await this.step(() => ops.setVisibleOnAllWorkspaces(false));
    await this.step(() => ops.setAlwaysOnTop(false));
    await this.step(() => ops.setDecorations(true));
    const at = this.fullPosition;
    if (at) await this.step(() => ops.setFrameAnimated({ ...at, width: FULL_WIDTH, height: FULL_HEIGHT }, false));
    await this.step(() => ops.setPillBackplate(false));
    await this.step(() => ops.setShadow(true));
    await this.step(() => this.swap('full', s));
    await this.step(() => ops.setWindowAlpha(1, animate && !target.fastRestore ? FADE_IN_MS : 0));
    await this.step(() => ops.setFocus());
  }

  private async rollBack(focus: boolean, animate: boolean): Promise<boolean> {
    const ops = this.ops;
    let opaque = false;
    for (let i = 0; i < 3 && !opaque; i++) {
      try {
        await ops.setWindowAlpha(1, 0);
        opaque = true;
      } catch {
        if (this.disposed) return false;
      }
    }
    if (!opaque) {
      if (this.alphaRecovery === null) {
        const counter = this.counter;
        this.alphaRecovery = setTimeout(() => {
          this.alphaRecovery = null;
          if (!this.disposed && this.counter === counter) void ops.setWindowAlpha(1, 0).catch(() => {});
        }, ALPHA_RECOVERY_MS);
      }
      return false;
    }
    const at = this.fullPosition;
    const steps: Array<() => Promise<void>> = [
      () => ops.setHoverTracking(false),
      () => ops.setFullscreenAuxiliary(false),
      () => ops.setVisibleOnAllWorkspaces(false),
      () => ops.setAlwaysOnTop(false),
      () => ops.setDecorations(true),
      ...(at ? [() => ops.setFrameAnimated({ ...at, width: FULL_WIDTH, height: FULL_HEIGHT }, animate)] : []),
      () => ops.setPillBackplate(false),
      () => ops.setShadow(true),
      ...(focus ? [() => ops.setFocus()] : []),
    ];
    try {
      for (const s of steps) {
        if (this.disposed) return false;
        await s();
      }
      return true;
    } catch {
      return false;
    }
  }

  private swap(form: Form, generation: number): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => finish(new Error(CONTENT_SWAP_TIMED_OUT)), CONTENT_READY_LIMIT_MS);
      const finish = (error?: Error) => {
        if (this.waiter !== waiter) return;
        this.waiter = null;
        clearTimeout(timer);
        if (error) reject(error);
        else resolve();
      };
      const waiter = { generation, finish };
      this.waiter?.finish(new Error(CONTENT_SWAP_TIMED_OUT));
      this.waiter = waiter;
      try {
        this.host.swapContent(form, generation);
      } catch {
        finish(new Error(CONTENT_SWAP_TIMED_OUT));
      }
    });
  }
}
