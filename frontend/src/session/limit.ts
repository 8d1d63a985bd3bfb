// The page's side of the native session limit: it arms and disarms the limit
// of a recording, follows its warning and its end, and reads its state again
// where the page may have missed an event.
import { signal } from '@preact/signals';
import { invoke, listen } from '../ipc';
import { isObject } from '../guards';

export interface SessionLimitSnapshot {
  sessionId: string;
  generation: number;
  phase: 'armed' | 'warned' | 'limitReached';
}
export interface Authority {
  sessionId: string;
  generation: number;
}
export const ERR_INVALID_AUTHORITY = 'Invalid session-limit authority response';
export const WARNING_AT_SECS = 10_500;
export const LIMIT_AT_SECS = 10_800;

export function readSnapshot(v: unknown): SessionLimitSnapshot | null {
  if (!isObject(v)) return null;
  const { sessionId, generation, phase } = v;
  if (typeof sessionId !== 'string' || !/\S/.test(sessionId)) return null;
  if (!Number.isSafeInteger(generation) || (generation as number) < 1) return null;
  if (phase !== 'armed' && phase !== 'warned' && phase !== 'limitReached') return null;
  return { sessionId, generation: generation as number, phase };
}

// What the limit needs of the running session.
export interface LimitHost {
  // The current session's identifier while the screen phase is "recording"
  // and no stop began, else null.
  recordingSessionId(): string | null;
  onLimitReached(): void;
}

export class SessionLimitClient {
  readonly authority = signal<Authority | null>(null);
  readonly warning = signal(false);
  private armSequence = 0;
  private limitHandled = false;
  refreshedAtWarning = false;
  refreshedAtLimit = false;
  private refreshInFlight: Promise<void> | null = null;
  private unlisten: Array<() => Promise<void>> = [];

  constructor(private readonly host: LimitHost) {}

  async start(): Promise<void> {
    const handler = (p: unknown) => this.apply(p);
    this.unlisten = await Promise.all([
      listen('session-limit-warning', handler),
      listen('session-limit-reached', handler),
    ]);
    void this.refresh();
  }

  async arm(sessionId: string): Promise<Authority> {
    const seq = ++this.armSequence;
    const snap = readSnapshot(await invoke('arm_session_limit', { sessionId }));
    if (!snap || snap.sessionId !== sessionId) throw new Error(ERR_INVALID_AUTHORITY);
    const auth: Authority = { sessionId: snap.sessionId, generation: snap.generation };
    if (seq !== this.armSequence) return auth;
    const cur = this.authority.peek();
    if (!cur || cur.sessionId !== auth.sessionId || cur.generation !== auth.generation) {
      this.clearFlags();
      this.refreshInFlight = null;
      this.authority.value = auth;
    }
    this.apply(snap);
    await this.refresh().catch(() => {});
    return this.authority.peek() ?? auth;
  }

  async disarm(authority: Authority | null = this.authority.peek()): Promise<void> {
    if (!authority) return;
    try {
      await invoke('disarm_session_limit', { sessionId: authority.sessionId, generation: authority.generation });
    } finally {
      if (this.authority.peek() === authority) {
        this.authority.value = null;
        this.clearFlags();
      }
    }
  }

  reset(): void {
    this.armSequence++;
    this.authority.value = null;
    this.clearFlags();
  }

  private clearFlags(): void {
    this.limitHandled = false;
    this.refreshedAtWarning = false;
    this.refreshedAtLimit = false;
    this.warning.value = false;
  }

  // The warning and limit-handled flags belong to one running recording.
  clearRecordingFlags(): void {
    this.limitHandled = false;
    this.warning.value = false;
  }

  // The session identifier moved away from the armed one.
  forgetUnless(sessionId: string | null): void {
    const a = this.authority.peek();
    if (a && a.sessionId !== sessionId) {
      this.authority.value = null;
      this.clearFlags();
    }
  }

  apply(payload: unknown): void {
    const snap = readSnapshot(payload);
    const a = this.authority.peek();
    if (!snap || !a || snap.sessionId !== a.sessionId || snap.generation !== a.generation) return;
    if (this.host.recordingSessionId() !== snap.sessionId) return;
    if (snap.phase === 'warned' || snap.phase === 'limitReached') this.warning.value = true;
    if (snap.phase === 'limitReached' && !this.limitHandled) {
      this.limitHandled = true;
      this.host.onLimitReached();
    }
  }

  // At most one read of the armed state in flight; a second request joins it.
  refresh(): Promise<void> {
    const a = this.authority.peek();
    if (!a) return Promise.resolve();
    if (this.refreshInFlight) return this.refreshInFlight;
    const p: Promise<void> = invoke('get_session_limit_state', { sessionId: a.sessionId, generation: a.generation })
      .then((answer) => this.apply(answer))
      .finally(() => {
        if (this.refreshInFlight === p) this.refreshInFlight = null;
      });
    this.refreshInFlight = p;
    return p;
  }

  async dispose(): Promise<void> {
    const u = this.unlisten;
    this.unlisten = [];
    await Promise.all(u.map((f) => f()));
  }
}
