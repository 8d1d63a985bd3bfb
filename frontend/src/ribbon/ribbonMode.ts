// Ribbon mode as the root view runs it: from the recording, the wanted form,
// the hover, the placement and the work area it builds the target the window
// should have and hands it to the sequencer; it turns the minimise button into
// a pill entry during a recording, runs pill drags, stores placements and keeps
// the work area current.
import { batch, effect, signal, type ReadonlySignal, type Signal } from '@preact/signals';
import { invoke, listen, type UnlistenFn } from '../ipc';
import { onWindowFocus } from '../native/window';
import { allWorkAreas, currentMonitorArea, currentWorkArea, screenPointInPoints } from './desktop';
import { PillFormController } from './formController';
import {
  DEFAULT_PLACEMENT,
  DEFAULT_WORK_AREA,
  pillFrame,
  placementForWorkAreas,
  placementFromDrop,
  placementsEqual,
  workAreasEqual,
  type RibbonPlacement,
  type WorkArea,
} from './geometry';
import { PlacementWriter, readStoredPlacement } from './placementStore';
import { RibbonSequencer, type Form, type RibbonTarget } from './sequencer';
import { nativeWindowOps, type WindowOps } from './windowOps';

export const HOVER_OUT_MS = 250;
export const KEYLINE_BOOST_MS = 500;
export const PILL_FORM_CLASS = 'pill-form';
export const NOT_INTERACTIVE = 'ribbon pill is not interactive';
export const NO_SETTLEMENT = 'ribbon pill settlement unavailable';
export const DRAG_ACTIVE = 'ribbon pill drag session already active';

// Tells the pill view to end its gesture with this token, if it is dragging.
export type Settlement = (token: number) => void;

export interface RibbonDeps {
  // The screen phase is "recording".
  recording: ReadonlySignal<boolean>;
  // The recording is being stopped: a running drag is settled.
  stopping?: ReadonlySignal<boolean>;
  // The page shows the pill content (the application state's pill form).
  pillForm: Signal<boolean>;
  reducedMotion: ReadonlySignal<boolean>;
  ops?: WindowOps;
}

const sameTarget = (a: RibbonTarget, b: RibbonTarget) =>
  a.form === b.form &&
  a.hovered === b.hovered &&
  a.animate === b.animate &&
  a.fastRestore === b.fastRestore &&
  a.reassertEpoch === b.reassertEpoch &&
  placementsEqual(a.placement, b.placement) &&
  workAreasEqual(a.workArea, b.workArea);

export class RibbonMode {
  readonly placement = signal<RibbonPlacement>(DEFAULT_PLACEMENT);
  readonly workArea = signal<WorkArea>(DEFAULT_WORK_AREA);
  readonly hovered = signal(false);
  readonly dragging = signal(false);
  readonly keylineBoost = signal(false);
  // The form the page renders, with the generation of the swap that asked
  // for it; the root view confirms the generation once it is laid out.
  readonly rendered = signal<{ form: Form; generation: number | null }>({ form: 'full', generation: null });
  readonly form: PillFormController;
  readonly writer = new PlacementWriter();

  private readonly recording: ReadonlySignal<boolean>;
  private readonly ops: WindowOps;
  private sequencer: RibbonSequencer | null = null;
  private gestureActive = false;
  private settlement: Settlement | null = null;
  private drag: { settle: Settlement; token: number } | null = null;
  private pendingEntry: { reassertEpoch: number } | null = null;
  private appliedEpoch: number | null = null;
  private notifiedForm: Form = 'full';
  private latest: RibbonTarget | null = null;
  private lastRequested: RibbonTarget | null = null;
  private deferred = false;
  private refreshRunning = false;
  private refreshId = 0;
  private recordingId = 0;
  private drags = 0;
  private loads = 0;
  private fits = 0;
  private hoverTimer: ReturnType<typeof setTimeout> | null = null;
  private boostTimer: ReturnType<typeof setTimeout> | null = null;
  private interceptionChain: Promise<void> = Promise.resolve();
  private interception: { recordingId: number } | null = null;
  private minimizeListener: { unlisten: Promise<UnlistenFn | null> } | null = null;
  private disposers: Array<() => void> = [];

  constructor(private readonly deps: RibbonDeps) {
    this.recording = deps.recording;
    this.ops = deps.ops ?? nativeWindowOps();
    this.form = new PillFormController(
      deps.recording,
      () => this.gestureActive,
      () => this.pendingEntry !== null,
    );
  }

  // The pill reacts to a press, hover and keys only while it is wanted.
  interactive(): boolean {
    return this.recording.peek() && this.form.desired.peek() === 'pill';
  }

  start(): void {
    if (this.sequencer) return;
    this.sequencer = new RibbonSequencer(this.ops, {
      applied: (form) => this.applied(form),
      swapContent: (form, generation) => this.swapContent(form, generation),
      entryFailed: () => this.entryFailed(),
    });
    void this.load();
    this.followRecording();
    this.followTargets();
    this.followHoverEvents();
  }

  dispose(): void {
    for (const d of this.disposers.splice(0)) d();
    this.sequencer?.dispose();
    this.abandonDrag();
    this.clearHoverTimer();
    this.form.clearTimer();
    document.documentElement.classList.remove(PILL_FORM_CLASS);
  }

  contentReady(generation: number): void {
    this.sequencer?.contentReady(generation);
  }

  // --- the recording, the minimise button, focus and the dock -----------------------

  private followRecording(): void {
    let previous = false;
    let stopListening: Array<() => void> = [];
    const off = effect(() => {
      const recording = this.recording.value;
      if (recording === previous) return;
      previous = recording;
      const id = ++this.recordingId;
      for (const s of stopListening.splice(0)) s();
      if (!recording) {
        this.form.recordingEnded();
        this.abandonDrag();
        this.queueInterception(() => this.disableInterception());
        return;
      }
      this.queueInterception(() => this.enableInterception(id));
      let live = true;
      const focus = onWindowFocus((focused) => live && this.form.focusChanged(focused, () => live));
      const reopen = listen('dock-reopen', () => live && this.form.requestFocusRestore());
      stopListening = [
        () => {
          live = false;
          this.form.clearTimer();
          for (const p of [focus, reopen]) void p.then((u) => u(), () => {});
        },
      ];
    });
    const settleOnStop = effect(() => {
      if (this.deps.stopping?.value) this.abandonDrag();
    });
    this.disposers.push(off, settleOnStop, () => stopListening.forEach((s) => s()));
  }

  private queueInterception(step: () => Promise<void>): void {
    this.interceptionChain = this.interceptionChain.then(step, step);
  }

  private stopMinimizeListener(): void {
    const l = this.minimizeListener;
    this.minimizeListener = null;
    void l?.unlisten.then((u) => u?.(), () => {});
  }

  private async enableInterception(recordingId: number): Promise<void> {
    const listener: { unlisten: Promise<UnlistenFn | null> } = { unlisten: Promise.resolve(null) };
    this.stopMinimizeListener();
    this.minimizeListener = listener;
    listener.unlisten = listen('minimize-intercepted', () => {
      if (this.minimizeListener === listener && this.recording.peek() && this.form.desired.peek() === 'full') {
        this.form.enterPillNow();
      }
    }).catch(() => null);
    // A minimise intercepted before the listener is registered would be lost.
    await listener.unlisten;
    try {
      await this.ops.setMinimizeInterception(true);
    } catch {
      if (this.minimizeListener === listener) this.stopMinimizeListener();
      return;
    }
    if (recordingId !== this.recordingId || !this.recording.peek()) {
      await this.ops.setMinimizeInterception(false).catch(() => {});
      if (this.minimizeListener === listener) this.stopMinimizeListener();
      return;
    }
    this.interception = { recordingId };
  }

  private async disableInterception(): Promise<void> {
    const was = this.interception;
    this.interception = null;
    if (was) await this.ops.setMinimizeInterception(false).catch(() => {});
    this.stopMinimizeListener();
  }

  // --- targets and requests ------------------------------------------------------------

  private followTargets(): void {
    let wasRecording = false;
    let wasDesired: Form = 'full';
    const off = effect(() => {
      const recording = this.recording.value;
      const desired = this.form.desired.value;
      void this.form.cause.value;
      void this.form.reassertEpoch.value;
      void this.hovered.value;
      void this.placement.value;
      void this.workArea.value;
      if (recording && (!wasRecording || desired !== wasDesired)) void this.refreshWorkArea();
      wasRecording = recording;
      wasDesired = desired;
      this.update();
    });
    this.disposers.push(off);
  }

  private buildTarget(): RibbonTarget {
    const form: Form = this.recording.peek() ? this.form.desired.peek() : 'full';
    return {
      form,
      hovered: form === 'pill' && this.hovered.peek(),
      placement: this.placement.peek(),
      workArea: this.workArea.peek(),
      animate: !this.deps.reducedMotion.peek(),
      fastRestore: form === 'full' && this.form.cause.peek() === 'focus',
      reassertEpoch: this.form.reassertEpoch.peek(),
    };
  }

  private update(): void {
    const target = this.buildTarget();
    this.latest = target;
    if (target.form === 'full') {
      this.abandonDrag();
      this.pendingEntry = null;
    } else {
      if (this.refreshRunning) {
        this.deferred = true;
        return;
      }
      if (this.drag) return;
    }
    this.deferred = false;
    if (!this.sequencer || (this.lastRequested && sameTarget(target, this.lastRequested))) return;
    this.send(target);
  }

  private send(target: RibbonTarget): void {
    this.lastRequested = target;
    if (target.form === 'pill' && (this.notifiedForm !== 'pill' || this.appliedEpoch !== target.reassertEpoch)) {
      this.pendingEntry = { reassertEpoch: target.reassertEpoch };
    }
    this.sequencer?.request(target);
  }

  private applied(form: Form): void {
    if (form === 'pill' && this.notifiedForm !== 'pill') this.boostKeyline();
    if (form === 'full') this.clearKeylineBoost();
    if (form === 'full' && this.recording.peek() && this.form.desired.peek() === 'full') {
      const enabled = this.interception;
      this.queueInterception(async () => {
        if (enabled && this.interception === enabled) await this.ops.setMinimizeInterception(true).catch(() => {});
      });
    }
    if (form === 'pill') {
      if (this.pendingEntry) this.appliedEpoch = this.pendingEntry.reassertEpoch;
      this.pendingEntry = null;
    } else if (this.latest?.form !== 'pill') this.pendingEntry = null;
    this.notifiedForm = form;
    this.render(form, this.rendered.peek().generation);
  }

  private swapContent(form: Form, generation: number): void {
    this.render(form, generation);
  }

  private render(form: Form, generation: number | null): void {
    batch(() => {
      const now = this.rendered.peek();
      if (now.form !== form || now.generation !== generation) this.rendered.value = { form, generation };
      this.deps.pillForm.value = form === 'pill';
      if (form !== 'pill') {
        this.clearHoverTimer();
        this.hovered.value = false;
      }
    });
    document.documentElement.classList.toggle(PILL_FORM_CLASS, form === 'pill');
  }

  private entryFailed(): void {
    if (this.recording.peek() && this.form.desired.peek() === 'pill' && this.latest?.form === 'pill') {
      this.form.activateFull();
    }
  }

  // A click, Return or Space on the pill: the full window. When it is wanted
  // already, an earlier attempt to leave the pill failed (and so did putting
  // the window back): it is asked for again rather than ignored.
  openFull(): void {
    const wanted = this.form.desired.peek() === 'full';
    this.form.activateFull();
    if (!wanted || !this.recording.peek()) return;
    this.lastRequested = null;
    this.update();
  }

  // --- keyline boost and hover ---------------------------------------------------------

  boostKeyline(): void {
    if (this.deps.reducedMotion.peek()) return;
    if (this.boostTimer !== null) clearTimeout(this.boostTimer);
    this.keylineBoost.value = true;
    this.boostTimer = setTimeout(() => this.clearKeylineBoost(), KEYLINE_BOOST_MS);
  }

  private clearKeylineBoost(): void {
    if (this.boostTimer !== null) clearTimeout(this.boostTimer);
    this.boostTimer = null;
    this.keylineBoost.value = false;
  }

  private clearHoverTimer(): void {
    if (this.hoverTimer !== null) clearTimeout(this.hoverTimer);
    this.hoverTimer = null;
  }

  // The pointer entered (true) or left (false) the pill, as the native hover
  // tracking or the pill view reports it.
  reportHover(hovered: boolean): void {
    if (this.rendered.peek().form !== 'pill') return;
    this.clearHoverTimer();
    if (!this.interactive() || hovered) {
      this.hovered.value = hovered && this.interactive();
      return;
    }
    this.hoverTimer = setTimeout(() => {
      this.hoverTimer = null;
      this.hovered.value = false;
    }, HOVER_OUT_MS);
  }

  private followHoverEvents(): void {
    let stop: Promise<UnlistenFn> | null = null;
    const off = effect(() => {
      const pill = this.rendered.value.form === 'pill';
      if (pill && !stop) {
        stop = listen<{ hovered?: unknown }>('ribbon-hover', (p) => this.reportHover(p?.hovered === true));
      } else if (!pill && stop) {
        void stop.then((u) => u(), () => {});
        stop = null;
      }
    });
    this.disposers.push(off, () => void stop?.then((u) => u(), () => {}));
  }

  // --- pointer gestures and drags --------------------------------------------------------

  // A press on the pill raises the flag only while the pill is interactive.
  setGestureActive(active: boolean): void {
    this.gestureActive = active && this.interactive();
  }

  isGestureActive(): boolean {
    return this.gestureActive;
  }

  registerSettlement(settle: Settlement): () => void {
    this.settlement = settle;
    return () => {
      if (this.settlement === settle) this.settlement = null;
    };
  }

  // Starts a drag of the window from the press at (screenX, screenY), the
  // pointer event's screen position. Settles when the drag has ended; rejects
  // with the reason when it was refused or failed.
  async startDrag(token: number, screenX: number, screenY: number): Promise<void> {
    if (!this.interactive()) {
      this.gestureActive = false;
      throw NOT_INTERACTIVE;
    }
    if (!this.settlement) {
      this.gestureActive = false;
      throw NO_SETTLEMENT;
    }
    if (this.drag) throw DRAG_ACTIVE;
    const session = { settle: this.settlement, token };
    this.drag = session;
    this.gestureActive = true;
    this.dragging.value = true;
    let point: { x: number; y: number };
    try {
      // The drag takes the grab in points from the primary screen's top-left,
      // the space of its answer and of every frame.
      const grab = await screenPointInPoints(screenX, screenY);
      // Ended meanwhile (a stop, the full window): no native drag to start.
      if (this.drag !== session) return;
      point = (await invoke('start_pill_drag', { grabX: grab.x, grabY: grab.y })) as { x: number; y: number };
    } catch (e) {
      if (this.drag === session) this.afterDrag();
      throw e;
    }
    if (this.drag !== session) return;
    try {
      const monitor = await currentMonitorArea();
      if (monitor && this.drag === session) {
        const { area, scale } = monitor;
        const width = pillFrame(this.placement.peek(), this.hovered.peek(), this.workArea.peek()).width;
        const before = this.placement.peek();
        const next = placementFromDrop(point.x / scale, point.y / scale, width, area);
        batch(() => {
          this.placement.value = next;
          this.workArea.value = area;
        });
        this.drags++;
        this.boostKeyline();
        this.writer.afterDrag(next, before);
      }
    } catch {
      // Not placed: the pill goes back to its placement.
    }
    if (this.drag === session) this.afterDrag();
  }

  // The native drag moved the window: whatever came out of it, the window is
  // put back on the frame of the current target.
  private afterDrag(): void {
    this.endDrag();
    this.sequencer?.windowMoved();
    const target = this.buildTarget();
    this.latest = target;
    if (target.form === 'pill' && !this.refreshRunning) {
      this.deferred = false;
      this.send(target);
    } else this.update();
  }

  // Ends a drag session that did not end in a drop (a stop, the full window, the
  // page going away): the native drag is cancelled too, or it would go on
  // moving the window with the pointer.
  private abandonDrag(): void {
    if (!this.drag) return;
    void invoke('cancel_pill_drag').catch(() => {});
    this.endDrag();
  }

  private endDrag(): void {
    const session = this.drag;
    this.drag = null;
    this.gestureActive = false;
    this.dragging.value = false;
    session?.settle(session.token);
  }

  // --- the stored placement and the work area ----------------------------------------------

  private moved(drags: number, loads: number, fits: number): boolean {
    return drags !== this.drags || loads !== this.loads || fits !== this.fits;
  }

  private async fit(p: { x: number; y: number }, current: WorkArea) {
    return placementForWorkAreas(p, await allWorkAreas(current));
  }

  async load(): Promise<void> {
    const loads = ++this.loads;
    const drags = this.drags;
    const fits = this.fits;
    const stored = await readStoredPlacement();
    if (!stored || this.moved(drags, loads, fits)) return;
    let placement = stored;
    let area: WorkArea | null = null;
    if (stored.mode === 'floating') {
      const current = await currentWorkArea().catch(() => this.workArea.peek());
      ({ placement, workArea: area } = await this.fit(stored, current));
      if (this.moved(drags, loads, fits)) return;
    }
    batch(() => {
      if (area) this.workArea.value = area;
      this.placement.value = placement;
    });
    this.writer.knownStored(stored);
  }

  private async refreshWorkArea(): Promise<void> {
    const id = ++this.refreshId;
    const recordingId = this.recordingId;
    const start = this.placement.peek();
    if (start.mode === 'floating') this.refreshRunning = true;
    const drags = this.drags;
    const loads = this.loads;
    const fits = this.fits;
    const result = await currentWorkArea().then(
      (area) => (start.mode === 'floating' ? this.fit(start, area) : { placement: start, workArea: area }),
      () => null,
    );
    if (!result || id !== this.refreshId || recordingId !== this.recordingId || this.moved(drags, loads, fits)) {
      if (id === this.refreshId && loads === this.loads) {
        this.refreshRunning = false;
        this.sendDeferred();
      }
      return;
    }
    this.refreshRunning = false;
    batch(() => {
      this.workArea.value = result.workArea;
      if (start.mode === 'floating') this.fits++;
      if (!placementsEqual(result.placement, this.placement.peek())) this.placement.value = result.placement;
    });
    this.sendDeferred();
  }

  private sendDeferred(): void {
    const latest = this.latest;
    if (!this.deferred || this.drag || !latest) return;
    if (placementsEqual(latest.placement, this.placement.peek()) && workAreasEqual(latest.workArea, this.workArea.peek())) {
      this.update();
    }
  }
}
