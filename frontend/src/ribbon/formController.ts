// Which form the user wants the window in during a recording: the pill after
// a press of the minimise button, the full window again after a click on the
// pill, a focus of the window or a reopen from the dock.
import { batch, signal, type ReadonlySignal } from '@preact/signals';
import type { Form } from './sequencer';

export type FullCause = 'click' | 'focus' | null;

export class PillFormController {
  readonly desired = signal<Form>('full');
  readonly cause = signal<FullCause>(null);
  readonly reassertEpoch = signal(0);
  private focusTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly recording: ReadonlySignal<boolean>,
    // A press on the pill is being handled: focus does not restore meanwhile.
    private readonly gestureActive: () => boolean,
    // A pill entry is on its way: focus changes it causes do not restore.
    private readonly restoreSuppressed: () => boolean,
  ) {}

  activateFull(): void {
    this.clearTimer();
    this.set('full', 'click');
  }

  // Form and cause change together, so a target never sees one without the other.
  private set(form: Form, cause: FullCause, epoch = this.reassertEpoch.peek()): void {
    batch(() => {
      this.desired.value = form;
      this.cause.value = cause;
      this.reassertEpoch.value = epoch;
    });
  }

  requestFocusRestore(): void {
    if (this.desired.peek() !== 'pill' || this.gestureActive()) return;
    this.clearTimer();
    this.set('full', 'focus');
  }

  enterPillNow(): void {
    this.clearTimer();
    if (!this.recording.peek() || this.desired.peek() === 'pill') return;
    this.set('pill', null, this.reassertEpoch.peek() + 1);
  }

  // While no recording runs, the window is full.
  recordingEnded(): void {
    this.clearTimer();
    this.set('full', null);
  }

  // A window focus change during a recording; `listening` tells whether the
  // listener that reported it is still the current one when the timer fires.
  focusChanged(focused: boolean, listening: () => boolean): void {
    this.clearTimer();
    if (!focused || this.desired.peek() !== 'pill') return;
    this.focusTimer = setTimeout(() => {
      this.focusTimer = null;
      if (!listening() || this.gestureActive() || this.restoreSuppressed()) return;
      this.set('full', 'focus');
    }, 0);
  }

  clearTimer(): void {
    if (this.focusTimer !== null) clearTimeout(this.focusTimer);
    this.focusTimer = null;
  }
}
