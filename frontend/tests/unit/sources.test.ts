// @vitest-environment node
// Outside text (names, messages, errors) is only ever rendered as text: no
// source of the page builds markup from strings or runs strings as code.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const root = new URL('../../src/', import.meta.url).pathname;
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? sources(p) : /\.(tsx?|js|mjs)$/.test(n) ? [p] : [];
  });
}

const forbidden = [
  /\binnerHTML\b/,
  /\bouterHTML\b/,
  /dangerouslySetInnerHTML/,
  /insertAdjacentHTML/,
  /document\.write/,
  /\beval\s*\(/,
  /new\s+Function\s*\(/,
  /createContextualFragment/,
  /setTimeout\s*\(\s*['"`]/,
];

describe('page sources', () => {
  const files = sources(root);
  it('exist', () => {
    expect(files.length).toBeGreaterThan(10);
  });
  it.each(forbidden.map((f) => [String(f), f] as const))('never use %s', (_, pattern) => {
    const hits = files.filter((f) => pattern.test(readFileSync(f, 'utf8')));
    expect(hits).toEqual([]);
  });
});
