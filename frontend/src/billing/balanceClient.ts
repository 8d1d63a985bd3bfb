// Keeps the account's balance fresh while it is enabled: a read at once, then
// every 30 seconds, and whenever something may have changed it.
import { batch, signal } from '@preact/signals';
import { readBalance } from './api';
import type { BalanceRecord } from './model';

export const BALANCE_POLL_MS = 30_000;

export class BalanceClient {
  readonly data = signal<BalanceRecord | null>(null);
  readonly loading = signal(false);
  readonly error = signal<string | null>(null);
  private enabled = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  // Only the answer of the latest read is used.
  private sequence = 0;

  setEnabled(enabled: boolean): void {
    if (enabled === this.enabled) return;
    this.enabled = enabled;
    if (enabled) {
      this.loading.value = true;
      void this.read();
      this.timer = setInterval(() => void this.read(), BALANCE_POLL_MS);
      return;
    }
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.sequence++;
    batch(() => {
      this.data.value = null;
      this.error.value = null;
      this.loading.value = false;
    });
  }

  forceRefresh = (): void => {
    if (this.enabled) void this.read();
  };

  private async read(): Promise<void> {
    const mine = ++this.sequence;
    const r = await readBalance();
    if (mine !== this.sequence || !this.enabled) return;
    batch(() => {
      if (r.ok) {
        this.data.value = r.balance;
        this.error.value = null;
      } else {
        this.error.value = r.error;
      }
      this.loading.value = false;
    });
  }
}
