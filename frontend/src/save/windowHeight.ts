// The window grows downward while the confirm form needs more room than the
// full window gives it. The window's size is its content size (400 x 440 fits
// 408 px of form); one application runs at a time and a burst of requests
// collapses into the latest one.
import { appWindow } from '../native/window';

export const WINDOW_WIDTH = 400;
export const WINDOW_HEIGHT = 440;
export const FORM_FITS = 408;

export const windowHeightFor = (content: number) => WINDOW_HEIGHT + (Math.max(FORM_FITS, Math.ceil(content)) - FORM_FITS);

export class WindowHeightLoop {
  // The window opens at its full height.
  private latest: number | null = WINDOW_HEIGHT;
  private applied: number | null = WINDOW_HEIGHT;
  private running = false;

  constructor(private readonly apply: (height: number) => Promise<unknown> = (height) => appWindow.setSize({ width: WINDOW_WIDTH, height })) {}

  // `content`: the form's scroll height in CSS pixels.
  request(content: number): Promise<void> {
    const h = windowHeightFor(content);
    const changed = h !== this.latest;
    this.latest = h;
    return changed && !this.running ? this.loop() : Promise.resolve();
  }

  private async loop(): Promise<void> {
    this.running = true;
    try {
      while (this.latest !== null && this.applied !== this.latest) {
        const h = this.latest;
        try {
          await this.apply(h);
          this.applied = h;
        } catch {
          this.applied = null;
          // The form stays usable at the old height; only a different
          // request tries again.
          if (this.latest === h) return;
        }
      }
    } finally {
      this.running = false;
    }
  }
}
