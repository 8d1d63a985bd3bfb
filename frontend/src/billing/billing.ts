// The page's billing: the balance and its status, the plan popover, the gate
// in front of a recording's start, and the dialog that gets more sessions
// (packs, an early refill, the grace period).
import { batch, computed, effect, signal, untracked } from '@preact/signals';
import { openServiceLink, openServicePage } from '../native/opener';
import {
  createCheckout,
  createPortalSession,
  pollBalanceUntil,
  readRefillPrice,
  startGrace,
  submitRefill,
  type RefillAnswer,
  type RefillPrice,
} from './api';
import { BalanceClient } from './balanceClient';
import {
  balanceStatus,
  hasCount,
  isAnnualPlan,
  newRefillAttempt,
  refillLanded,
  RefillAttempts,
  totalTutorSessions,
  type RefillAttempt,
} from './model';
import { confirmWithBank } from './payment';

export type BillingView =
  | 'options'
  | 'pack_confirm'
  | 'refill_confirm'
  | 'purchasing'
  | 'refill_processing'
  | 'update_required'
  | 'refill_unavailable'
  | 'grace_disclosure'
  | 'success'
  | 'card_declined';

export type PackSize = 5 | 10;
export const PACK_PRICES: Record<PackSize, number> = { 5: 7, 10: 13 };

export const SUCCESS_CLOSE_MS = 2500;
export const SUBSCRIPTION_SETTINGS_PATH = '/settings#subscription';

export const REFILL_RETRY_TEXT = "We couldn't confirm your refill. Try again — you won't be charged twice.";
export const UPDATE_REQUIRED_TEXT =
  "This version of Tollivance can't confirm your refill price. Update to the latest version to refill.";
export const REFILL_PAUSED_TEXT = 'Early refill is temporarily unavailable.';
export const REFILL_REFUSED_TEXT = 'Refill not available right now.';

export interface BillingHost {
  // The signed-in user's id, which names the account's refill record.
  userId(): string | null;
  // Starts a recording, past the balance gate.
  beginRecording(): unknown;
  // The bank's confirmation step (the payment provider's script by default).
  confirmWithBank?(clientSecret: string): Promise<boolean>;
}

export const openBillingSettings = (): Promise<void> => openServicePage(SUBSCRIPTION_SETTINGS_PATH);

export class Billing {
  readonly balance = new BalanceClient();
  readonly attempts = new RefillAttempts();
  readonly status = computed(() => balanceStatus(this.balance.data.value, this.balance.error.value));
  // The plan popover opens only while a count is shown.
  readonly canOpenPopover = computed(() => hasCount(this.status.value) && this.balance.data.value !== null);
  readonly popoverOpen = signal(false);

  // --- the dialog's state, which lives only while it is open ---
  readonly dialogOpen = signal(false);
  readonly view = signal<BillingView>('options');
  readonly packSize = signal<PackSize>(5);
  readonly inlineError = signal<string | null>(null);
  readonly updateRequiredText = signal('');
  readonly paymentNotConfirmed = signal(false);
  readonly refillPausedText = signal<string | null>(null);
  readonly price = signal<RefillPrice | null>(null);
  readonly priceLoading = signal(false);
  // Shown only while open and with a balance to show.
  readonly dialogShown = computed(() => this.dialogOpen.value && this.balance.data.value !== null);
  readonly refillOffered = computed(() => {
    const d = this.balance.data.value;
    return !!d && d.can_refill && !isAnnualPlan(d) && this.refillPausedText.value === null;
  });
  readonly graceOffered = computed(() => {
    const d = this.balance.data.value;
    return !!d && d.can_enter_grace && totalTutorSessions(d) === 0;
  });
  // One refill submission or wait at a time.
  private busy = false;
  // Each opening of the dialog; answers meant for an earlier one change nothing.
  private opening = 0;
  private successTimer: ReturnType<typeof setTimeout> | null = null;
  private disposers: Array<() => void> = [];

  constructor(private readonly host: BillingHost) {}

  start(): void {
    if (this.disposers.length > 0) return;
    this.disposers.push(
      effect(() => {
        if (!this.canOpenPopover.value) this.popoverOpen.value = false;
      }),
      // The price is read once per opening, and again whenever the refill
      // becomes offered.
      effect(() => {
        if (this.dialogOpen.value && this.refillOffered.value) untracked(() => void this.readPrice());
      }),
    );
  }

  stop(): void {
    for (const d of this.disposers.splice(0)) d();
    this.balance.setEnabled(false);
    this.closeDialog();
  }

  private live(opening: number): boolean {
    return opening === this.opening && this.dialogOpen.peek();
  }

  // --- the gate ---------------------------------------------------------------

  // Without a balance (still loading, or the service unreachable) the
  // recording starts; with none left the dialog opens instead.
  startRecording = (): void => {
    const d = this.balance.data.peek();
    if (d && totalTutorSessions(d) <= 0) {
      this.openDialog();
      return;
    }
    void this.host.beginRecording();
  };

  // --- opening and closing ----------------------------------------------------

  openDialog = (): void => {
    const uid = this.host.userId();
    const record = this.attempts.read(uid);
    const d = this.balance.data.peek();
    let view: BillingView = 'options';
    if (record && d && refillLanded(record, d)) this.attempts.remove(uid);
    else if (record?.accepted) view = 'refill_processing';
    this.clearSuccessTimer();
    this.opening++;
    this.busy = false;
    batch(() => {
      this.popoverOpen.value = false;
      this.view.value = view;
      this.packSize.value = 5;
      this.inlineError.value = null;
      this.updateRequiredText.value = '';
      this.paymentNotConfirmed.value = false;
      this.refillPausedText.value = null;
      this.price.value = null;
      this.priceLoading.value = false;
      this.dialogOpen.value = true;
    });
  };

  closeDialog = (): void => {
    this.clearSuccessTimer();
    this.opening++;
    this.busy = false;
    this.dialogOpen.value = false;
  };

  private clearSuccessTimer(): void {
    if (this.successTimer !== null) clearTimeout(this.successTimer);
    this.successTimer = null;
  }

  // --- moves between views -----------------------------------------------------

  backToOptions = (): void => {
    batch(() => {
      this.inlineError.value = null;
      this.view.value = 'options';
    });
  };

  choosePack = (size: PackSize): void => {
    batch(() => {
      this.packSize.value = size;
      this.view.value = 'pack_confirm';
    });
  };

  chooseRefill = (): void => {
    this.view.value = this.pendingRecord() ? 'refill_processing' : 'refill_confirm';
  };

  showGraceDisclosure = (): void => {
    this.view.value = 'grace_disclosure';
  };

  // An accepted refill that the balance does not show yet.
  private pendingRecord(): RefillAttempt | null {
    const record = this.attempts.read(this.host.userId());
    const d = this.balance.data.peek();
    return record?.accepted && !(d && refillLanded(record, d)) ? record : null;
  }

  private async readPrice(): Promise<void> {
    const opening = this.opening;
    this.priceLoading.value = true;
    const price = await readRefillPrice();
    if (!this.live(opening)) return;
    batch(() => {
      this.price.value = price;
      this.priceLoading.value = false;
    });
  }

  // --- packs, portal, grace ----------------------------------------------------

  startPackCheckout = async (size: PackSize): Promise<void> => {
    const opening = this.opening;
    try {
      await openServiceLink(await createCheckout(size));
      if (this.live(opening)) this.closeDialog();
    } catch (e) {
      console.error('Pack checkout error:', e);
    }
  };

  openBillingPortal = async (): Promise<void> => {
    this.popoverOpen.value = false;
    try {
      const url = await createPortalSession();
      if (url !== null) {
        await openServiceLink(url);
        return;
      }
    } catch {
      // The subscription settings page below.
    }
    await openBillingSettings();
  };

  claimGrace = async (): Promise<void> => {
    const opening = this.opening;
    try {
      const { refused, answer } = await startGrace();
      if (refused) {
        console.error('Grace claim failed:', answer);
        return;
      }
    } catch (e) {
      console.error('Grace API call failed:', e);
      return;
    }
    if (!this.live(opening)) return;
    this.closeDialog();
    void this.host.beginRecording();
  };

  // --- refill -------------------------------------------------------------------

  confirmRefill = async (): Promise<void> => {
    if (this.busy) return;
    const d = this.balance.data.peek();
    if (!d) return;
    const opening = this.opening;
    const uid = this.host.userId();
    this.busy = true;
    try {
      batch(() => {
        this.inlineError.value = null;
        this.view.value = 'purchasing';
      });
      // A refill that failed before is submitted again under the same id, so
      // the service charges it at most once.
      let record = this.attempts.read(uid);
      if (!record) {
        record = newRefillAttempt(d);
        this.attempts.write(uid, record);
      }
      const answer = await submitRefill(record.attemptId);
      await this.afterSubmission(answer, record, uid, opening);
    } finally {
      if (opening === this.opening) this.busy = false;
    }
  };

  private async afterSubmission(answer: RefillAnswer, record: RefillAttempt, uid: string | null, opening: number) {
    const show = (view: BillingView, change: () => void = () => {}) => {
      if (!this.live(opening)) return;
      batch(() => {
        change();
        this.view.value = view;
      });
    };
    const retry = () => show('refill_confirm', () => (this.inlineError.value = REFILL_RETRY_TEXT));
    if (answer.kind === 'failed') return retry();
    const { status, body } = answer;
    const ok = status >= 200 && status < 300;
    const accept = () => {
      const accepted = { ...record, accepted: true };
      this.attempts.write(uid, accepted);
      return accepted;
    };
    if ((ok && body.status === 'pending') || (body.status === 'error' && body.code === 'IN_PROGRESS')) {
      return this.waitForRefill(accept(), uid, opening);
    }
    if (ok && body.status === 'sca_required' && body.clientSecret) {
      const accepted = accept();
      const confirmed = await (this.host.confirmWithBank ?? confirmWithBank)(body.clientSecret);
      if (!confirmed) return show('refill_processing', () => (this.paymentNotConfirmed.value = true));
      return this.waitForRefill(accepted, uid, opening);
    }
    if (status >= 400 && status < 500) {
      const code = body.status === 'error' ? body.code : null;
      if (code === 'UPDATE_REQUIRED') {
        return show('update_required', () => (this.updateRequiredText.value = body.message ?? UPDATE_REQUIRED_TEXT));
      }
      if (code === 'REFILL_PAUSED') {
        return show('refill_unavailable', () => (this.refillPausedText.value = body.message ?? REFILL_PAUSED_TEXT));
      }
      if (code === 'CARD_DECLINED' || code === 'SCA_FAILED') return show('card_declined');
      return show('refill_confirm', () => (this.inlineError.value = body.message ?? REFILL_REFUSED_TEXT));
    }
    return retry();
  }

  // Waits for the balance to show the refill. The record is removed when it
  // lands, even when the dialog was closed meanwhile.
  private async waitForRefill(record: RefillAttempt, uid: string | null, opening: number): Promise<void> {
    if (this.live(opening)) this.view.value = 'purchasing';
    const landed = await pollBalanceUntil((b) => refillLanded(record, b));
    if (landed) {
      this.attempts.remove(uid);
      this.balance.forceRefresh();
    }
    if (!this.live(opening)) return;
    if (!landed) {
      this.view.value = 'refill_processing';
      return;
    }
    this.view.value = 'success';
    this.successTimer = setTimeout(() => {
      this.successTimer = null;
      this.closeDialog();
      this.balance.forceRefresh();
    }, SUCCESS_CLOSE_MS);
  }

  checkAgain = async (): Promise<void> => {
    if (this.busy) return;
    const uid = this.host.userId();
    const record = this.attempts.read(uid);
    if (!record) {
      this.view.value = 'options';
      return;
    }
    const opening = this.opening;
    this.busy = true;
    try {
      await this.waitForRefill(record, uid, opening);
    } finally {
      if (opening === this.opening) this.busy = false;
    }
  };
}
