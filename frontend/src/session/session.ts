// The recording session's own records: the session model with its streams and
// their results, the front-end side of the native session limit, and the
// level meters of the two capture channels.
import { batch, computed, signal } from '@preact/signals';
import { Channel, invoke, listen } from '../ipc';
import { isObject } from '../audio/checks';
import { uploadableSystemAudioPath, type CheckedTerminal } from '../audio/checks';
import type { AudioLevelEvent } from '../audio/systemAudioClient';
import {
  combineCoverage,
  coverageOf,
  isFinal,
  uploadableMicPath,
  type Coverage,
  type MicParticipation,
  type MicStopResult,
} from '../mic/results';

export type Stream = 'tab' | 'mic';
export type SessionPhase = 'idle' | 'recording' | 'metadata';
export type StopReason = 'manual' | 'sessionLimit';
export interface RecoveryClaim {
  sessionId: string;
  generation: number;
}

interface SessionState {
  sessionId: string | null;
  startedAt: string | null;
  attempted: ReadonlySet<Stream>;
  participating: ReadonlySet<Stream>;
  tabResult: CheckedTerminal | null;
  tabParticipation: 'participating' | 'unavailable';
  micResult: MicStopResult | null;
  micCoverage: Coverage;
  micParticipation: MicParticipation;
  isTerminating: boolean;
  stopReason: StopReason | null;
  phase: SessionPhase;
}

const initial = (): SessionState => ({
  sessionId: null,
  startedAt: null,
  attempted: new Set(),
  participating: new Set(),
  tabResult: null,
  tabParticipation: 'participating',
  micResult: null,
  micCoverage: 'absent',
  micParticipation: 'absent',
  isTerminating: false,
  stopReason: null,
  phase: 'idle',
});

const without = (set: ReadonlySet<Stream>, s: Stream) => new Set([...set].filter((x) => x !== s));

export class RecordingSession {
  // One immutable record per change, so the screens follow it as a whole.
  readonly state = signal<SessionState>(initial());
  readonly phase = computed(() => this.state.value.phase);
  private micGeneration = 0;
  private claim: RecoveryClaim | null = null;
  private newId: () => string;

  constructor(newId: () => string = () => crypto.randomUUID()) {
    this.newId = newId;
  }

  private update(change: Partial<SessionState>): void {
    this.state.value = { ...this.state.peek(), ...change };
  }

  registerStreamStart(stream: Stream, options: { fromRecovery?: boolean } = {}): string | null {
    let s = this.state.peek();
    if (s.sessionId !== null && (s.phase !== 'recording' || s.isTerminating)) return null;
    if (s.sessionId === null) s = { ...initial(), sessionId: this.newId(), phase: 'recording' };
    const next: SessionState = {
      ...s,
      attempted: new Set([...s.attempted, stream]),
      participating: new Set([...s.participating, stream]),
      startedAt: s.startedAt ?? new Date().toISOString(),
      isTerminating: false,
      phase: 'recording',
    };
    if (stream === 'tab') next.tabParticipation = 'participating';
    else {
      next.micResult = null;
      next.micParticipation = 'participating';
      next.micCoverage = combineCoverage(s.micCoverage, 'pending');
      if (!options.fromRecovery) {
        this.micGeneration++;
        this.claim = null;
      }
    }
    this.state.value = next;
    return next.sessionId;
  }

  registerMicRecoveryStart(): RecoveryClaim | null {
    const s = this.state.peek();
    if (s.phase !== 'recording' || s.isTerminating || !s.participating.has('mic')) return null;
    if (s.micParticipation !== 'participating' || this.claim !== null) return null;
    this.claim = { sessionId: s.sessionId!, generation: ++this.micGeneration };
    return this.claim;
  }

  isMicRecoveryCurrent(claim: RecoveryClaim): boolean {
    return this.claim === claim && this.isSessionCurrent(claim.sessionId);
  }

  releaseMicRecovery(claim: RecoveryClaim): void {
    if (this.claim === claim) this.claim = null;
  }

  registerStreamResult(stream: Stream, result: CheckedTerminal | MicStopResult): void {
    const s = this.state.peek();
    if (!s.attempted.has(stream)) return;
    if (stream === 'tab') {
      const r = result as CheckedTerminal;
      const usable = uploadableSystemAudioPath(r, 'participating') !== null;
      this.update({
        tabResult: r,
        tabParticipation: usable ? 'participating' : 'unavailable',
        participating: usable ? s.participating : without(s.participating, 'tab'),
      });
    } else {
      const r = result as MicStopResult;
      const drop = isFinal(r) && uploadableMicPath(r, s.micParticipation) === null;
      this.update({
        micResult: r,
        participating: drop ? without(s.participating, 'mic') : s.participating,
        micCoverage: combineCoverage(s.micCoverage, coverageOf(r)),
      });
    }
    this.metadataRule();
  }

  deregisterStream(stream: Stream, micParticipation: MicParticipation = 'muted'): void {
    const s = this.state.peek();
    const change: Partial<SessionState> = {
      attempted: without(s.attempted, stream),
      participating: without(s.participating, stream),
    };
    if (stream === 'tab') change.tabResult = null;
    else {
      change.micResult = null;
      change.micParticipation = micParticipation;
      this.micGeneration++;
      this.claim = null;
    }
    this.update(change);
    this.metadataRule();
  }

  // Every attempted stream is final: the session moves on to its confirm form.
  private metadataRule(): void {
    const s = this.state.peek();
    if (s.phase !== 'recording' || s.attempted.size === 0) return;
    const final = [...s.attempted].every((x) => (x === 'tab' ? s.tabResult !== null : isFinal(s.micResult)));
    if (final) this.update({ phase: 'metadata' });
  }

  beginStop(reason: StopReason = 'manual'): boolean {
    const s = this.state.peek();
    if (s.phase !== 'recording' || s.isTerminating) return false;
    this.micGeneration++;
    this.claim = null;
    this.update({ isTerminating: true, stopReason: reason });
    return true;
  }

  isSessionCurrent(id: string): boolean {
    const s = this.state.peek();
    return s.sessionId === id && s.phase === 'recording' && !s.isTerminating;
  }

  markMicDisconnected(): void {
    this.update({ micCoverage: combineCoverage(this.state.peek().micCoverage, 'degraded') });
  }

  reset(): void {
    this.micGeneration++;
    this.claim = null;
    this.state.value = initial();
  }
}

// --- the session limit ----------------------------------------------------------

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

// --- levels -------------------------------------------------------------------------

export interface MicEvidence {
  generation: number;
  events: number;
  signalEvents: number;
}

// Counters and latest levels, changed in place by every level message; the
// rings and detectors read them on their own clocks. The latest levels are
// held in signals so that settled rings can sleep until one changes (only the
// rings' watchers subscribe; no screen re-renders on a level message).
export class LevelMeters {
  private readonly system = signal(0);
  private readonly mic = signal(0);
  get systemLevel(): number {
    return this.system.value;
  }
  set systemLevel(level: number) {
    this.system.value = level;
  }
  get micLevel(): number {
    return this.mic.value;
  }
  set micLevel(level: number) {
    this.mic.value = level;
  }
  systemMessages = 0;
  micMessages = 0;
  evidence: MicEvidence = { generation: 0, events: 0, signalEvents: 0 };
  // The open channel of each stream; a channel is closed once its capture can
  // send nothing that counts, so that the page keeps no channel of an ended
  // capture and no late message of one moves the meters.
  private systemChannel: Channel<AudioLevelEvent> | null = null;
  private micChannel: Channel<AudioLevelEvent> | null = null;

  createSystemChannel(): Channel<AudioLevelEvent> {
    this.closeSystemChannel();
    const ch = new Channel<AudioLevelEvent>((m) => {
      this.systemLevel = m.level;
      this.systemMessages++;
    });
    this.systemChannel = ch;
    return ch;
  }

  createMicChannel(): Channel<AudioLevelEvent> {
    this.invalidateMicLevels();
    const ch = new Channel<AudioLevelEvent>((m) => {
      this.micLevel = m.level;
      this.micMessages++;
      this.evidence.events++;
      if (m.peak !== 0) this.evidence.signalEvents++;
    });
    this.micChannel = ch;
    return ch;
  }

  closeSystemChannel(): void {
    this.systemChannel?.close();
    this.systemChannel = null;
  }

  closeMicChannel(): void {
    this.micChannel?.close();
    this.micChannel = null;
  }

  resetMicObservationWindow(): void {
    this.evidence = { generation: this.evidence.generation + 1, events: 0, signalEvents: 0 };
    this.micLevel = 0;
  }

  invalidateMicLevels(): void {
    this.closeMicChannel();
    this.resetMicObservationWindow();
  }

  resetLevels(): void {
    batch(() => {
      this.closeSystemChannel();
      this.systemLevel = 0;
      this.systemMessages = 0;
      this.micMessages = 0;
      this.invalidateMicLevels();
    });
  }
}
