// The recording session's own record: its streams, what each attempted and
// how each ended, and the phase the session is in.
import { computed, signal } from '@preact/signals';
import { uploadableSystemAudioPath, type CheckedTerminal } from '../audio/checks';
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
// What the window shows of a session: its setup, the recording, the confirm
// form, the upload's progress and the saved session.
export type ScreenPhase = 'setup' | 'recording' | 'confirm' | 'uploading' | 'done';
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
