// The import check of the front-end suite (lint/check-imports.mjs), on a small
// tree written for each case: it must find what it exists to find.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { check } from '../../lint/check-imports.mjs';

let dir: string | null = null;
afterEach(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
  dir = null;
});

function tree(files: Record<string, string>): string {
  dir = mkdtempSync(join(tmpdir(), 'tv-imports-'));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  return dir;
}

describe('the page import check', () => {
  it('passes a tree that imports only downward, in every form of import', () => {
    const r = check(
      tree({
        'guards.ts': 'export const g = 1;\n',
        'ipc.ts': "import { g } from './guards';\nexport const i = g;\n",
        'session/controller.ts': "import {\n  i,\n} from '../ipc';\nexport { g } from '../guards';\nexport const c = i;\n",
        'ui/App.tsx': "import type { c } from '../session/controller';\nimport '../styles.css';\nconst m = import('./lazy');\n",
        'ui/lazy.ts': "import { signal } from '@preact/signals';\nexport const s = signal(0);\n",
      }),
    );
    expect(r).toEqual({ unplaced: [], upward: [], peers: [], circles: [] });
  });

  it.each([
    [
      'an upward type-only import',
      { 'state/signIn.ts': "import type { A } from '../app/root';\n", 'app/root.ts': 'export type A = 1;\n' },
      { upward: ['state/signIn.ts -> app/root.ts'] },
    ],
    [
      'an import between peers of one layer',
      { 'save/saveFlow.ts': "import { b } from '../billing/billing';\n", 'billing/billing.ts': 'export const b = 1;\n' },
      { peers: ['save/saveFlow.ts -> billing/billing.ts'] },
    ],
    [
      'a circle inside one folder',
      { 'audio/a.ts': "import { b } from './b';\nexport const a = b;\n", 'audio/b.ts': "export { a as b } from './a';\n" },
      { circles: [['audio/a.ts', 'audio/b.ts']] },
    ],
    ['a module with no place in the order', { 'extra/x.ts': 'export const x = 1;\n' }, { unplaced: ['extra/x.ts'] }],
  ])('fails on %s', (_, files, found) => {
    expect(check(tree(files))).toEqual({ unplaced: [], upward: [], peers: [], circles: [], ...found });
  });
});
