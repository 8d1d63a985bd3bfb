// Which form the user wants the window in during a recording: the pill after
// a press of the minimise button, the full window again after a click on the
// pill, a focus of the window or a reopen from the dock.
import { signal, type ReadonlySignal } from '@preact/signals';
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
    this.cause.value = 'click';
    this.desired.value = 'full';
  }

  requestFocusRestore(): void {
    if (this.desired.peek() !== 'pill' || this.gestureActive()) return;
    this.clearTimer();
    this.desired.value = 'full';
    this.cause.value = 'focus';
  }

  enterPillNow(): void {
    this.clearTimer();
    if (!this.recording.peek() || this.desired.peek() === 'pill') return;
    this.cause.value = null;
    this.desired.value = 'pill';
    this.reassertEpoch.value = this.reassertEpoch.peek() + 1;
  }

  // While no recording runs, the window is full.
  recordingEnded(): void {
    this.clearTimer();
    this.desired.value = 'full';
    this.cause.value = null;
  }

  // A window focus change during a recording; `listening` tells whether the
  // listener that reported it is still the current one when the timer fires.
  focusChanged(focused: boolean, listening: () => boolean): void {
    this.clearTimer();
    if (!focused || this.desired.peek() !== 'pill') return;
    this.focusTimer = setTimeout(() => {
      this.focusTimer = null;
      if (!listening() || this.gestureActive() || this.restoreSuppressed()) return;
      this.desired.value = 'full';
      this.cause.value = 'focus';
    }, 0);
  }

  clearTimer(): void {
    if (this.focusTimer !== null) clearTimeout(this.focusTimer);
    this.focusTimer = null;
  }
}
