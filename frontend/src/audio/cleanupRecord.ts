// The record of a system-audio capture whose stop could not be confirmed,
// kept in the web view's local storage so that the next start of the
// application reconciles it with the native side before any new capture.
// The record in force and its persistence state belong to the page: every
// client made in the same page sees the record another one kept in memory.
// Below the store: what the next start does with a record an earlier run left.
import { errorText, invoke } from '../ipc';
import { isObject, isText } from '../guards';
import { checkReconcileAnswer, isEpochValue } from './checks';

export const CLEANUP_KEY = 'tollivance:f1:frontend-cleanup';
// Set when the user restarts the application to get past a record that no
// reconcile can clear; the next start may then dispose of that record.
export const CLEANUP_RESTART_KEY = 'tollivance:f1:frontend-cleanup-restart';
export const UNREADABLE_MARK = 'unreadable';

export const ERR_RESTART_TO_RESOLVE = 'Restart Tollivance to resolve system-audio cleanup.';
export const ERR_NO_EPOCH = 'System-audio cleanup has no native epoch to reconcile. Restart Tollivance.';
export const ERR_RECONCILE_INVALID = 'System-audio cleanup reconciliation was invalid. Restart Tollivance.';
export const ERR_RECONCILE_FAILED = 'System-audio cleanup reconciliation failed: ';

export interface CleanupRecord {
  captureRequestId: string;
  sessionId: string;
  nativeEpoch: number | null;
  invalidStopDeadline: number; // milliseconds since 1970
  lastInvalidStop: string;
  state: 'restartRequired';
}

export type Persistence = 'none' | 'memoryOnly' | 'persisted';
export type LoadStatus = 'none' | 'valid_epoch' | 'valid_null_epoch' | 'malformed' | 'unreadable';

export type LoadResult =
  | { kind: 'none'; status: 'none' }
  | { kind: 'record'; status: 'valid_epoch' | 'valid_null_epoch'; record: CleanupRecord }
  | {
      kind: 'blocked';
      status: 'malformed' | 'unreadable';
      detail: string;
      // The stored text and, when it names one, its session (for disposal
      // after a restart); null when nothing could be read.
      text: string | null;
      sessionId: string | null;
      captureRequestId: string | null;
    };

export function asCleanupRecord(v: unknown): CleanupRecord | null {
  if (!isObject(v)) return null;
  const { captureRequestId, sessionId, nativeEpoch, invalidStopDeadline, lastInvalidStop, state } = v;
  if (!isText(captureRequestId) || !isText(sessionId)) return null;
  if (nativeEpoch !== null && !isEpochValue(nativeEpoch)) return null;
  if (typeof invalidStopDeadline !== 'number' || !Number.isFinite(invalidStopDeadline)) return null;
  if (!isText(lastInvalidStop) || state !== 'restartRequired') return null;
  return { captureRequestId, sessionId, nativeEpoch, invalidStopDeadline, lastInvalidStop, state };
}

export type StorageSource = () => Storage | null | undefined;

const pageStorage: StorageSource = () => (typeof window === 'undefined' ? null : window.localStorage);

export class CleanupStore {
  record: CleanupRecord | null = null;
  persistence: Persistence = 'none';
  // The stored text the last load read, when it held a record.
  loadedText: string | null = null;
  private sequence = 0;

  constructor(private readonly storage: StorageSource = pageStorage) {}

  // Sequence numbers of reconcile requests, page-wide, from 1.
  nextSequence(): number {
    return ++this.sequence;
  }

  load(): LoadResult {
    this.loadedText = null;
    if (this.persistence === 'memoryOnly' && this.record) {
      return { kind: 'record', status: statusOf(this.record), record: this.record };
    }
    let text: string | null;
    try {
      const s = this.storage();
      if (!s) {
        return blocked('unreadable', 'cleanup persistence is unavailable', null);
      }
      text = s.getItem(CLEANUP_KEY);
      if (text === null || text === '') {
        this.forget();
        return { kind: 'none', status: 'none' };
      }
      this.loadedText = text;
      const parsed: unknown = JSON.parse(text);
      const record = asCleanupRecord(parsed);
      if (!record) return blocked('malformed', 'stored cleanup record is malformed', text, parsed);
      this.record = record;
      this.persistence = 'persisted';
      return { kind: 'record', status: statusOf(record), record };
    } catch {
      return blocked('unreadable', 'stored cleanup record is unreadable', this.loadedText);
    }
  }

  // Keeps the record in force; true when storage confirms the write.
  write(record: CleanupRecord): boolean {
    this.record = record;
    this.persistence = 'memoryOnly';
    try {
      const s = this.storage();
      if (!s) return false;
      const text = JSON.stringify(record);
      s.setItem(CLEANUP_KEY, text);
      if (s.getItem(CLEANUP_KEY) === null) return false;
      this.persistence = 'persisted';
      this.loadedText = text;
      return true;
    } catch {
      return false;
    }
  }

  // Removes the record; the page forgets it only when storage no longer has it.
  clear(): boolean {
    if (this.persistence === 'memoryOnly') {
      this.forget();
      return true;
    }
    try {
      const s = this.storage();
      if (!s) return false;
      s.removeItem(CLEANUP_KEY);
      if (s.getItem(CLEANUP_KEY) !== null) return false;
      this.forgetRestartMark(s);
      this.forget();
      return true;
    } catch {
      return false;
    }
  }

  // Notes that the user restarts past the stored text `mark`; false when the
  // note could not be stored.
  markRestart(mark: string): boolean {
    try {
      const s = this.storage();
      if (!s) return false;
      s.setItem(CLEANUP_RESTART_KEY, mark);
      return s.getItem(CLEANUP_RESTART_KEY) === mark;
    } catch {
      return false;
    }
  }

  unmarkRestart(): void {
    try {
      const s = this.storage();
      if (s) this.forgetRestartMark(s);
    } catch {
      // The mark only ever matches the text it was made for.
    }
  }

  // Whether the user restarted past exactly this stored text.
  restartedPast(mark: string): boolean {
    try {
      return this.storage()?.getItem(CLEANUP_RESTART_KEY) === mark;
    } catch {
      return false;
    }
  }

  private forgetRestartMark(s: Storage): void {
    s.removeItem(CLEANUP_RESTART_KEY);
  }

  private forget(): void {
    this.record = null;
    this.persistence = 'none';
    this.loadedText = null;
  }
}

const statusOf = (r: CleanupRecord) => (r.nativeEpoch === null ? 'valid_null_epoch' : 'valid_epoch');

function blocked(status: 'malformed' | 'unreadable', detail: string, text: string | null, parsed?: unknown): LoadResult {
  const o = isObject(parsed) ? parsed : null;
  return {
    kind: 'blocked',
    status,
    detail,
    text,
    sessionId: o && isText(o.sessionId) ? o.sessionId : null,
    captureRequestId: o && isText(o.captureRequestId) ? o.captureRequestId : null,
  };
}

// The store the page's clients share.
export const pageCleanupStore = new CleanupStore();

// --- the record of an earlier run ---------------------------------------------

// The diagnostics of a record's life, as the native log takes them.
export type CleanupDiagnostic =
  | { event: 'cleanup_record_loaded'; status: LoadResult['status'] }
  | { event: 'successor_reconcile_requested'; sequence: number; captureRequestId: string; epoch: number | null }
  | {
      event: 'successor_reconcile_result';
      sequence: number;
      captureRequestId: string;
      outcome: 'retired' | 'ambiguous' | 'invalid' | 'invoke_error';
    }
  | { event: 'cleanup_record_clear_result'; captureRequestId: string; outcome: 'cleared' | 'failed' };

// What handling an earlier run's record needs of the system-audio client.
export interface EarlierRunHost {
  readonly store: CleanupStore;
  diagnostic(event: CleanupDiagnostic): void;
  // Refuses new captures and shows `error`; `idle` also ends any capture state.
  block(error: string, idle: boolean): void;
  setPersistenceFailed(failed: boolean): void;
  // Makes the record's capture the client's current attempt, stopped and kept
  // for its cleanup only; the answer settles that attempt once the record is
  // retired (true when nothing is left to clean up).
  restore(record: CleanupRecord): () => boolean;
  // Clears the record in force; false leaves the client blocked.
  clearRecord(captureRequestId: string): boolean;
  unblocked(): void;
  restartRequired(): boolean;
  // Clears the shown error when it is `text`.
  clearError(text: string): void;
}

// The native side's rule for session identifiers: letters, digits, "-", "_".
const isSessionId = (s: string) => /^[\p{Alphabetic}\p{N}_-]+$/u.test(s);

// Reads the record once at start, and reconciles it with the native side; a
// record that no reconcile can clear is disposed of once the user restarted
// past it.
export class EarlierRun {
  // The stored text of a record that no reconcile can clear, which a restart
  // asked for by the user lets the next start dispose of.
  private unreconcilable: { mark: string } | null = null;

  constructor(private readonly host: EarlierRunHost) {}

  // Notes, before a restart the user asked for, that it restarts past the
  // unreconcilable record; true when the note was stored.
  markRestart(): boolean {
    return this.unreconcilable !== null && this.host.store.markRestart(this.unreconcilable.mark);
  }

  async load(): Promise<void> {
    const host = this.host;
    const loaded = host.store.load();
    host.diagnostic({ event: 'cleanup_record_loaded', status: loaded.status });
    if (loaded.kind === 'none') return;
    if (loaded.kind === 'blocked') {
      host.setPersistenceFailed(true);
      host.block(ERR_RESTART_TO_RESOLVE, false);
      const mark = loaded.status === 'unreadable' && loaded.text === null ? UNREADABLE_MARK : loaded.text;
      // Without storage there is nothing a restart could change.
      if (mark === null || loaded.detail === 'cleanup persistence is unavailable') return;
      await this.disposeAfterRestart(mark, loaded.sessionId, loaded.captureRequestId);
      return;
    }
    await this.reconcile(loaded.record);
  }

  private async reconcile(rec: CleanupRecord): Promise<void> {
    const host = this.host;
    const settle = host.restore(rec);
    const sequence = host.store.nextSequence();
    const id = rec.captureRequestId;
    host.diagnostic({ event: 'successor_reconcile_requested', sequence, captureRequestId: id, epoch: rec.nativeEpoch });
    const result = (outcome: 'retired' | 'ambiguous' | 'invalid' | 'invoke_error') =>
      host.diagnostic({ event: 'successor_reconcile_result', sequence, captureRequestId: id, outcome });

    if (rec.nativeEpoch === null) {
      result('invalid');
      host.block(ERR_NO_EPOCH, true);
      if (host.store.loadedText !== null) {
        await this.disposeAfterRestart(host.store.loadedText, rec.sessionId, rec.captureRequestId, settle);
      }
      return;
    }
    let answer: unknown;
    try {
      answer = await invoke('reconcile_successor_cleanup', {
        args: { captureRequestId: id, sessionId: rec.sessionId, epoch: rec.nativeEpoch },
      });
    } catch (e) {
      result('invoke_error');
      host.block(ERR_RECONCILE_FAILED + errorText(e), true);
      return;
    }
    const c = checkReconcileAnswer(answer, rec);
    result(c.kind);
    if (c.kind === 'retired') {
      settle();
      return;
    }
    host.block(c.kind === 'ambiguous' ? c.detail : ERR_RECONCILE_INVALID, true);
  }

  // A stored record that no reconcile can clear (malformed, unreadable, or
  // without an epoch) would block system audio for ever. Once the user has
  // restarted past it, the predecessor is gone: the record's session files are
  // removed when it names a session, then the record is dropped. Until then
  // the client stays blocked and asks for that restart.
  private async disposeAfterRestart(
    mark: string,
    sessionId: string | null,
    captureRequestId: string | null,
    settleRestored?: () => boolean,
  ): Promise<void> {
    const host = this.host;
    this.unreconcilable = { mark };
    if (!host.store.restartedPast(mark)) return;
    const id = captureRequestId ?? '';
    if (sessionId !== null && isSessionId(sessionId)) {
      try {
        await invoke('delete_session_files', { sessionId });
      } catch {
        host.diagnostic({ event: 'cleanup_record_clear_result', captureRequestId: id, outcome: 'failed' });
        return;
      }
    }
    if (settleRestored) {
      // The record matches its own restored attempt, whatever its epoch.
      settleRestored();
    } else if (host.clearRecord(id)) {
      host.setPersistenceFailed(false);
      host.unblocked();
    }
    if (!host.restartRequired()) {
      this.unreconcilable = null;
      host.store.unmarkRestart();
      host.clearError(ERR_NO_EPOCH);
    }
  }
}
