import { describe, expect, it } from 'vitest';
import { CLEANUP_KEY, CleanupStore } from '../../src/audio/cleanupRecord';

const good = {
  captureRequestId: 'c-1',
  sessionId: 's-1',
  nativeEpoch: 4,
  invalidStopDeadline: 1_700_000_000_000,
  lastInvalidStop: 'stop became stale: noMatch',
  state: 'restartRequired',
};

function storeWith(text: string | null, { throws = false } = {}) {
  const map = new Map<string, string>(text === null ? [] : [[CLEANUP_KEY, text]]);
  const storage = {
    getItem: (k: string) => {
      if (throws) throw new Error('storage is gone');
      return map.get(k) ?? null;
    },
    setItem: (k: string, v: string) => void map.set(k, v),
    removeItem: (k: string) => void map.delete(k),
  } as unknown as Storage;
  return { store: new CleanupStore(() => storage), map };
}

describe('loading the stored cleanup record', () => {
  it.each<[string, string | null, string]>([
    ['nothing stored', null, 'none'],
    ['an empty text', '', 'none'],
    ['a record', JSON.stringify(good), 'valid_epoch'],
    ['a record without epoch', JSON.stringify({ ...good, nativeEpoch: null }), 'valid_null_epoch'],
    ['a record with the largest epoch', JSON.stringify({ ...good, nativeEpoch: Number.MAX_SAFE_INTEGER }), 'valid_epoch'],
    ['epoch 0', JSON.stringify({ ...good, nativeEpoch: 0 }), 'malformed'],
    ['an epoch past the safe range', JSON.stringify({ ...good, nativeEpoch: 2 ** 53 }), 'malformed'],
    ['a missing epoch', JSON.stringify({ ...good, nativeEpoch: undefined }), 'malformed'],
    ['a blank capture request', JSON.stringify({ ...good, captureRequestId: ' ' }), 'malformed'],
    ['a blank session', JSON.stringify({ ...good, sessionId: '' }), 'malformed'],
    ['a deadline as text', JSON.stringify({ ...good, invalidStopDeadline: '1700000000000' }), 'malformed'],
    ['no reason', JSON.stringify({ ...good, lastInvalidStop: '' }), 'malformed'],
    ['another state', JSON.stringify({ ...good, state: 'cleared' }), 'malformed'],
    ['an array', JSON.stringify([good]), 'malformed'],
    ['a number', '42', 'malformed'],
    ['text that is no JSON', '{"captureRequestId":', 'unreadable'],
  ])('%s: %s', (_, text, status) => {
    const { store } = storeWith(text);
    expect(store.load().status).toBe(status);
  });

  it.each([
    ['storage that throws', storeWith(JSON.stringify(good), { throws: true }).store, 'stored cleanup record is unreadable'],
    ['no storage', new CleanupStore(() => null), 'cleanup persistence is unavailable'],
  ])('%s blocks as unreadable', (_, store, detail) => {
    expect(store.load()).toMatchObject({ kind: 'blocked', status: 'unreadable', detail });
  });

  it('writes, reads back and clears', () => {
    const { store, map } = storeWith(null);
    const record = { ...good, state: 'restartRequired' as const };
    expect(store.write(record)).toBe(true);
    expect(store.persistence).toBe('persisted');
    expect(JSON.parse(map.get(CLEANUP_KEY)!)).toEqual(record);
    expect(store.clear()).toBe(true);
    expect(map.has(CLEANUP_KEY)).toBe(false);
    expect(store.record).toBeNull();
  });
});
