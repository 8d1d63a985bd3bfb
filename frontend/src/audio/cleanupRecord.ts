// The record of a system-audio capture whose stop could not be confirmed,
// kept in the web view's local storage so that the next start of the
// application reconciles it with the native side before any new capture.
// The record in force and its persistence state belong to the page: every
// client made in the same page sees the record another one kept in memory.
import { isObject, isText } from '../guards';
import { isEpochValue } from './checks';

export const CLEANUP_KEY = 'tollivance:f1:frontend-cleanup';
// Set when the user restarts the application to get past a record that no
// reconcile can clear; the next start may then dispose of that record.
export const CLEANUP_RESTART_KEY = 'tollivance:f1:frontend-cleanup-restart';
export const UNREADABLE_MARK = 'unreadable';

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
