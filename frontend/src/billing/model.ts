// The account's balance as the service reports it, what the page derives from
// it, and the record that makes a refill safe to submit again.

export interface BalanceRecord {
  tutor_current_remaining: number;
  tutor_rollover_remaining: number;
  tutor_annual_remaining: number;
  tutor_pack_remaining: number;
  solo_current_remaining: number;
  solo_rollover_remaining: number;
  solo_annual_remaining: number;
  plan_type: string;
  billing_period_end: string | null;
  can_purchase_packs: boolean;
  can_refill: boolean;
  can_enter_grace: boolean;
  plan_display_state: string;
}

const TUTOR_FIELDS = [
  'tutor_current_remaining',
  'tutor_rollover_remaining',
  'tutor_annual_remaining',
  'tutor_pack_remaining',
] as const;
const SOLO_FIELDS = ['solo_current_remaining', 'solo_rollover_remaining', 'solo_annual_remaining'] as const;

const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// The balance answer, or null when it is not one. The tutor counts decide
// whether a recording may start, so an answer without them is refused rather
// than read as an empty balance; the other fields fall back to "nothing".
export function parseBalance(v: unknown): BalanceRecord | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  if (!TUTOR_FIELDS.every((f) => isCount(r[f]))) return null;
  const count = (f: string) => (isCount(r[f]) ? r[f] : 0);
  const text = (f: string) => (typeof r[f] === 'string' ? r[f] : '');
  return {
    tutor_current_remaining: count('tutor_current_remaining'),
    tutor_rollover_remaining: count('tutor_rollover_remaining'),
    tutor_annual_remaining: count('tutor_annual_remaining'),
    tutor_pack_remaining: count('tutor_pack_remaining'),
    solo_current_remaining: count('solo_current_remaining'),
    solo_rollover_remaining: count('solo_rollover_remaining'),
    solo_annual_remaining: count('solo_annual_remaining'),
    plan_type: text('plan_type'),
    billing_period_end: typeof r.billing_period_end === 'string' ? r.billing_period_end : null,
    can_purchase_packs: r.can_purchase_packs === true,
    can_refill: r.can_refill === true,
    can_enter_grace: r.can_enter_grace === true,
    plan_display_state: text('plan_display_state'),
  };
}

export const totalTutorSessions = (b: BalanceRecord): number =>
  TUTOR_FIELDS.reduce((sum, f) => sum + b[f], 0);

export const soloPractices = (b: BalanceRecord): number => SOLO_FIELDS.reduce((sum, f) => sum + b[f], 0);

export const isAnnualPlan = (b: BalanceRecord): boolean => b.plan_type === 'annual_tidewell';

export const lowBalanceThreshold = (b: BalanceRecord): number => (isAnnualPlan(b) ? 12 : 5);

export const refillSize = (b: BalanceRecord): number => (b.plan_type === 'monthly_tidewell' ? 30 : 12);

const PLAN_LABELS: Record<string, string> = {
  trial: 'Trial',
  monthly_standard: 'Standard',
  monthly_tidewell: 'Tidewell',
  annual_tidewell: 'Tidewell (Annual)',
  canceled: 'Canceled',
};

export const planLabel = (planType: string): string =>
  Object.hasOwn(PLAN_LABELS, planType) ? PLAN_LABELS[planType] : planType;

// "Jan 5" for an ISO date; null when there is no date or it cannot be read.
export function shortMonthDay(iso: string | null): string | null {
  if (iso === null) return null;
  // A bare date is a calendar day, not midnight UTC: read it in local time so
  // the day shown is the day the service named.
  const bare = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso);
  const d = bare ? new Date(Number(bare[1]), Number(bare[2]) - 1, Number(bare[3])) : new Date(iso);
  if (Number.isNaN(d.getTime())) return null;
  return d.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}

export type BalanceStatus =
  | 'zero'
  | 'critical'
  | 'low'
  | 'healthy'
  | 'signed_out'
  | 'server_error'
  | 'offline'
  | 'loading';

// A balance that was read always wins over the error of a later read.
export function balanceStatus(data: BalanceRecord | null, error: string | null): BalanceStatus {
  if (data) {
    const total = totalTutorSessions(data);
    if (total <= 0) return 'zero';
    if (total === 1) return 'critical';
    return total <= lowBalanceThreshold(data) ? 'low' : 'healthy';
  }
  if (error === null) return 'loading';
  if (/^HTTP (401|403)$/.test(error)) return 'signed_out';
  if (/^HTTP 5\d\d$/.test(error)) return 'server_error';
  return 'offline';
}

// The statuses that show a count and can open the plan details.
export const hasCount = (s: BalanceStatus): boolean =>
  s === 'zero' || s === 'critical' || s === 'low' || s === 'healthy';

// --- refill attempts ------------------------------------------------------------------

export interface RefillAttempt {
  attemptId: string;
  accepted: boolean;
  baselineTutor: number;
  baselinePeriodEnd: string | null;
}

export const REFILL_ATTEMPT_PREFIX = 'tollivance:refill-attempt:';

const refillBase = (b: BalanceRecord) => b.tutor_current_remaining + b.tutor_rollover_remaining;

export function newRefillAttempt(b: BalanceRecord): RefillAttempt {
  return {
    attemptId: crypto.randomUUID(),
    accepted: false,
    baselineTutor: refillBase(b),
    baselinePeriodEnd: b.billing_period_end,
  };
}

// A refill has landed once the subscription's sessions grew or a new period
// began.
export const refillLanded = (a: RefillAttempt, b: BalanceRecord): boolean =>
  refillBase(b) > a.baselineTutor || b.billing_period_end !== a.baselinePeriodEnd;

function asRefillAttempt(v: unknown): RefillAttempt | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.attemptId !== 'string' || r.attemptId === '') return null;
  if (typeof r.accepted !== 'boolean' || typeof r.baselineTutor !== 'number') return null;
  if (r.baselinePeriodEnd !== null && typeof r.baselinePeriodEnd !== 'string') return null;
  return {
    attemptId: r.attemptId,
    accepted: r.accepted,
    baselineTutor: r.baselineTutor,
    baselinePeriodEnd: r.baselinePeriodEnd,
  };
}

// One record per account, kept in memory and in the page's web storage so a
// refill submitted before a restart is still recognised. Web storage that
// fails is only a lost copy.
export class RefillAttempts {
  private readonly memory = new Map<string, RefillAttempt>();

  static key(userId: string | null): string {
    return REFILL_ATTEMPT_PREFIX + (userId ?? 'current');
  }

  read(userId: string | null): RefillAttempt | null {
    const key = RefillAttempts.key(userId);
    const held = this.memory.get(key);
    if (held) return held;
    let stored: unknown;
    try {
      const text = localStorage.getItem(key);
      if (text === null) return null;
      stored = JSON.parse(text);
    } catch {
      return null;
    }
    return asRefillAttempt(stored);
  }

  write(userId: string | null, attempt: RefillAttempt): void {
    const key = RefillAttempts.key(userId);
    this.memory.set(key, attempt);
    try {
      localStorage.setItem(key, JSON.stringify(attempt));
    } catch {
      // Kept in memory for this run.
    }
  }

  remove(userId: string | null): void {
    const key = RefillAttempts.key(userId);
    this.memory.delete(key);
    try {
      localStorage.removeItem(key);
    } catch {
      // Nothing more to do.
    }
  }
}
