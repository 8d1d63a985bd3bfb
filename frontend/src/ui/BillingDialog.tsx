// The dialog that gets more tutor sessions: packs, an early refill of the
// subscription, or the grace period when none are left.
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { openBillingSettings, PACK_PRICES, type Billing, type PackSize } from '../billing/billing';
import { isAnnualPlan, refillSize, shortMonthDay, totalTutorSessions, type BalanceRecord } from '../billing/model';
import './billing.css';

const HEADING_ID = 'billing-dialog-heading';

const Heading = ({ children }: { children: ComponentChildren }) => (
  <h2 id={HEADING_ID} class="billing-heading">
    {children}
  </h2>
);

function Actions({ children }: { children: ComponentChildren }) {
  return <div class="billing-actions">{children}</div>;
}

const Back = ({ billing, label = 'Back to options' }: { billing: Billing; label?: string }) => (
  <button type="button" class="secondary" onClick={billing.backToOptions}>
    {label}
  </button>
);

function Options({ billing, data }: { billing: Billing; data: BalanceRecord }) {
  const total = totalTutorSessions(data);
  const annual = isAnnualPlan(data);
  const refill = billing.refillOffered.value;
  const grace = billing.graceOffered.value;
  const nothing = !data.can_purchase_packs && !refill && !grace && data.plan_display_state === 'PAID_ACTIVE';
  const heading = nothing
    ? 'No more tutor sessions to add right now'
    : total > 0
      ? 'Get more tutor sessions'
      : annual
        ? "You've used all your tutor sessions this year"
        : "You're out of tutor sessions";
  const description = nothing
    ? `Session packs aren't available right now. Your tutor sessions renew on ${
        shortMonthDay(data.billing_period_end) ?? "your plan's renewal date"
      }.`
    : total > 0
      ? 'Add sessions to your account.'
      : annual
        ? 'Choose how to continue.'
        : 'Choose the fastest way to keep recording.';
  return (
    <>
      <Heading>{heading}</Heading>
      <p class="billing-text">{description}</p>
      {data.can_purchase_packs &&
        ([5, 10] as PackSize[]).map((size) => (
          <div class="billing-option" key={size} data-testid={`pack-${size}`}>
            <span class="billing-option-name">{size} tutor sessions</span>
            <span class="billing-option-price">${PACK_PRICES[size]}</span>
            <button type="button" class="secondary" onClick={() => billing.choosePack(size)}>
              Buy {size}
            </button>
          </div>
        ))}
      {refill && (
        <div class="billing-option" data-testid="refill-option">
          <span class="billing-option-name">Refill subscription</span>
          <span class="billing-option-detail">{refillSize(data)} new sessions · billing resets today</span>
          <button type="button" class="secondary" onClick={billing.chooseRefill}>
            {billing.price.value?.display ?? 'Refill'}
          </button>
        </div>
      )}
      {grace && (
        <div class="billing-option grace" data-testid="grace-option">
          <span class="billing-option-name">Can't pay right now?</span>
          <button type="button" class="secondary" onClick={billing.showGraceDisclosure}>
            Record now, settle after
          </button>
        </div>
      )}
    </>
  );
}

function PackConfirm({ billing }: { billing: Billing }) {
  const size = billing.packSize.value;
  return (
    <>
      <Heading>
        Buy {size}-pack — ${PACK_PRICES[size]}
      </Heading>
      <p class="billing-text">{size} extra tutor sessions, available immediately. Expires in 6 months.</p>
      <Actions>
        <button type="button" class="primary" onClick={() => void billing.startPackCheckout(size)}>
          Continue to checkout
        </button>
        <Back billing={billing} />
      </Actions>
    </>
  );
}

function RefillConfirm({ billing, data }: { billing: Billing; data: BalanceRecord }) {
  const price = billing.price.value;
  const error = billing.inlineError.value;
  return (
    <>
      <Heading>Refill your subscription?</Heading>
      <p class="billing-text">
        {price
          ? `You'll be charged ${price.display}${price.exclusiveTax ? ' plus applicable tax' : ''} today for a new 30-day cycle.`
          : billing.priceLoading.value
            ? 'Checking your subscription price…'
            : "We couldn't confirm your subscription price, so refill is paused. Try again in a moment."}
      </p>
      <ul class="billing-list">
        <li>{refillSize(data)} new tutor sessions</li>
        <li>Unlimited solo practices</li>
        <li>Your next auto-renewal will move to today</li>
      </ul>
      {error && (
        <p class="billing-error" role="alert" aria-live="assertive">
          {error}
        </p>
      )}
      <Actions>
        <button type="button" class="primary" disabled={!price} onClick={() => void billing.confirmRefill()}>
          Confirm refill
        </button>
        <Back billing={billing} />
      </Actions>
    </>
  );
}

function RefillProcessing({ billing }: { billing: Billing }) {
  const unconfirmed = billing.paymentNotConfirmed.value;
  return (
    <>
      <Heading>{unconfirmed ? 'Payment not confirmed yet' : 'Refill is processing'}</Heading>
      <p class="billing-text">
        {unconfirmed
          ? "Your bank's verification didn't finish, so this payment may still need your approval. You can complete it in billing settings — there's no need to refill again."
          : "We've received your refill. Your sessions will appear once the payment is confirmed, so there's no need to refill again. If your card needs attention, open billing settings."}
      </p>
      <Actions>
        <button type="button" class="primary" onClick={() => void billing.checkAgain()}>
          Check again
        </button>
        <button type="button" class="secondary" onClick={() => void openBillingSettings()}>
          Billing settings
        </button>
        <Back billing={billing} />
      </Actions>
    </>
  );
}

const GRACE_LINES: Array<[string, string]> = [
  ['record', 'Recording will be captured and uploaded'],
  ['lock', 'Processing stays locked until billing is resolved'],
  ['clock', '7 days to settle, or recording is deleted'],
];

function View({ billing, data }: { billing: Billing; data: BalanceRecord }) {
  switch (billing.view.value) {
    case 'options':
      return <Options billing={billing} data={data} />;
    case 'pack_confirm':
      return <PackConfirm billing={billing} />;
    case 'refill_confirm':
      return <RefillConfirm billing={billing} data={data} />;
    case 'purchasing':
      return (
        <div class="billing-purchasing" role="status">
          <span class="billing-spinner" aria-hidden="true" />
          <Heading>Confirming payment...</Heading>
        </div>
      );
    case 'refill_processing':
      return <RefillProcessing billing={billing} />;
    case 'update_required':
      return (
        <>
          <Heading>Update Tollivance to refill</Heading>
          <p class="billing-text">{billing.updateRequiredText.value}</p>
          <Actions>
            <Back billing={billing} />
          </Actions>
        </>
      );
    case 'refill_unavailable':
      return (
        <>
          <Heading>Early refill is unavailable</Heading>
          <p class="billing-text">{billing.refillPausedText.value}</p>
          <Actions>
            <Back billing={billing} />
          </Actions>
        </>
      );
    case 'card_declined':
      return (
        <>
          <Heading>Payment failed</Heading>
          <p class="billing-error" role="alert">
            We couldn't charge your saved card. Update payment method to continue.
          </p>
          <Actions>
            <button type="button" class="primary" onClick={() => void openBillingSettings()}>
              Update payment method
            </button>
            <Back billing={billing} />
          </Actions>
        </>
      );
    case 'success':
      return (
        <div class="billing-success" aria-live="assertive">
          <span class="billing-check" aria-hidden="true" />
          <Heading>Sessions added to your account</Heading>
        </div>
      );
    case 'grace_disclosure':
      return (
        <>
          <Heading>Record now, settle after</Heading>
          <p class="billing-text">We'll save your recording so you don't miss your session. Here's what happens:</p>
          <ul class="billing-grace-lines">
            {GRACE_LINES.map(([icon, line]) => (
              <li key={icon}>
                <span class={`billing-icon ${icon}`} aria-hidden="true" />
                {line}
              </li>
            ))}
          </ul>
          <Actions>
            <button type="button" class="primary" onClick={() => void billing.claimGrace()}>
              Continue recording
            </button>
            <Back billing={billing} label="Never mind, I'll pay first" />
          </Actions>
        </>
      );
  }
}

export function BillingDialog({ billing }: { billing: Billing }) {
  const shown = billing.dialogShown.value;
  const data = billing.balance.data.value;
  useEffect(() => {
    if (!shown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') billing.closeDialog();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [shown, billing]);
  if (!shown || !data) return null;
  return (
    <div
      class="billing-backdrop"
      data-testid="billing-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) billing.closeDialog();
      }}
    >
      <div
        class="billing-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby={HEADING_ID}
        data-testid="billing-dialog"
        data-view={billing.view.value}
      >
        <button type="button" class="billing-close" aria-label="Close" onClick={billing.closeDialog}>
          <span aria-hidden="true">×</span>
        </button>
        <View billing={billing} data={data} />
      </div>
    </div>
  );
}
