// The balance on the setup screen: the status button at the top right, its
// popover of plan details, and the notice under the record button.
import { useEffect, useRef } from 'preact/hooks';
import type { Billing } from '../billing/billing';
import {
  hasCount,
  isAnnualPlan,
  planLabel,
  shortMonthDay,
  soloPractices,
  totalTutorSessions,
  type BalanceRecord,
  type BalanceStatus,
} from '../billing/model';
import type { SignInState } from '../state/signIn';
import './billing.css';

const STATUS_WORDS: Partial<Record<BalanceStatus, string>> = {
  offline: 'Offline',
  signed_out: 'Signed out',
  server_error: 'Couldn’t load',
};

const dotColour = (s: BalanceStatus): 'clay' | 'coral' | null =>
  s === 'zero' || s === 'critical' || s === 'low'
    ? 'clay'
    : s === 'offline' || s === 'signed_out' || s === 'server_error'
      ? 'coral'
      : null;

export function balanceLabel(status: BalanceStatus, count: number | null, interactive: boolean): string {
  const base =
    status === 'loading'
      ? 'Loading balance'
      : hasCount(status) && count !== null
        ? `${count} ${count === 1 ? 'session' : 'sessions'} left`
        : (STATUS_WORDS[status] ?? '');
  return interactive ? `${base} — open balance details` : base;
}

export function BalanceStatusButton({ billing }: { billing: Billing }) {
  const status = billing.status.value;
  const data = billing.balance.data.value;
  const count = data && hasCount(status) ? totalTutorSessions(data) : null;
  const interactive = billing.canOpenPopover.value;
  const open = billing.popoverOpen.value && interactive;
  const wrap = useRef<HTMLDivElement>(null);
  const dot = dotColour(status);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') billing.popoverOpen.value = false;
    };
    const onPress = (e: MouseEvent) => {
      if (wrap.current && !wrap.current.contains(e.target as Node)) billing.popoverOpen.value = false;
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress);
    };
  }, [open, billing]);

  return (
    <div class="balance-status balance-status-slot" ref={wrap}>
      <button
        type="button"
        class="balance-status-button"
        data-testid="balance-status"
        data-state={status}
        data-interactive={String(interactive)}
        data-has-count={String(count !== null || status === 'loading')}
        aria-label={balanceLabel(status, count, interactive)}
        aria-live="polite"
        aria-expanded={interactive ? open : undefined}
        aria-haspopup={interactive ? 'dialog' : undefined}
        onClick={() => {
          if (interactive) billing.popoverOpen.value = !billing.popoverOpen.peek();
        }}
      >
        {dot && <span class={`balance-dot ${dot}`} aria-hidden="true" />}
        {count !== null || status === 'loading' ? (
          <>
            <span class="balance-count">{count ?? '—'}</span>
            <span class="balance-word">left</span>
          </>
        ) : (
          <span class="balance-word">{STATUS_WORDS[status]}</span>
        )}
        <span class={`balance-caret${interactive ? '' : ' hidden'}`} aria-hidden="true" />
      </button>
      {open && data && <PlanPopover billing={billing} data={data} />}
    </div>
  );
}

function PlanPopover({ billing, data }: { billing: Billing; data: BalanceRecord }) {
  const ref = useRef<HTMLDivElement>(null);
  const total = totalTutorSessions(data);
  const annual = isAnnualPlan(data);
  const renews = shortMonthDay(data.billing_period_end);

  useEffect(() => {
    ref.current?.focus();
  }, []);

  // Tab and Shift+Tab stay within the popover.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || !ref.current) return;
    const items = [...ref.current.querySelectorAll<HTMLElement>('button:not([disabled])')];
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
    e.preventDefault();
    items[next].focus();
  };

  return (
    <div
      class="plan-popover"
      role="dialog"
      aria-label="Plan details"
      data-testid="plan-popover"
      tabIndex={-1}
      ref={ref}
      onKeyDown={onKeyDown}
    >
      <div class="plan-name">{planLabel(data.plan_type)}</div>
      <div class="plan-total">
        <span class="plan-total-count">{total}</span>
        <span class="plan-total-words">
          {total === 1 ? 'tutor session' : 'tutor sessions'} left
        </span>
      </div>
      <dl class="plan-rows">
        <div>
          <dt>Subscription</dt>
          <dd>
            {annual ? data.tutor_annual_remaining : data.tutor_current_remaining} this {annual ? 'year' : 'month'}
          </dd>
        </div>
        <div>
          <dt>Extra packs</dt>
          <dd>{data.tutor_pack_remaining}</dd>
        </div>
        <div>
          <dt>Solo practices</dt>
          <dd>{soloPractices(data)} available</dd>
        </div>
      </dl>
      {renews && <p class="plan-renews">Renews {renews}</p>}
      <div class="plan-actions">
        {data.can_purchase_packs && (
          <button type="button" class="primary" onClick={billing.openDialog}>
            Buy extras
          </button>
        )}
        <button type="button" class="secondary" onClick={() => void billing.openBillingPortal()}>
          Manage billing
        </button>
      </div>
    </div>
  );
}

interface NoticeRow {
  text: string;
  action: string;
  tone: 'clay' | 'coral';
  run: (billing: Billing, signIn: SignInState) => void;
}

const NOTICES: Partial<Record<BalanceStatus, NoticeRow>> = {
  zero: { text: 'No sessions left —', action: 'buy more', tone: 'clay', run: (b) => b.openDialog() },
  offline: { text: 'Can’t reach Tollivance —', action: 'try again', tone: 'coral', run: (b) => b.balance.forceRefresh() },
  signed_out: { text: 'Your session expired —', action: 'sign in', tone: 'coral', run: (_, s) => void s.signIn() },
  server_error: {
    text: 'Something’s off on our side —',
    action: 'try again',
    tone: 'coral',
    run: (b) => b.balance.forceRefresh(),
  },
};

export function BalanceNotice({ billing, signIn }: { billing: Billing; signIn: SignInState }) {
  const row = NOTICES[billing.status.value];
  if (!row) return null;
  return (
    <div class={`notice balance-notice ${row.tone}`} role="status" aria-live="polite" data-testid="balance-notice">
      <span>{row.text}</span>{' '}
      <button type="button" class="notice-action" onClick={() => row.run(billing, signIn)}>
        {row.action}
      </button>
    </div>
  );
}
