// @vitest-environment node
// The page's command list (src/commands.ts) against the native command table,
// as the build's tests/app/command_table_json prints it (the build directory is
// $TV_BUILD_DIR, else build/ at the top of the repository).
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { COMMANDS, type ArgSpec } from '../../src/commands';

interface NativeArg {
  key: string;
  kind: string;
  optional: boolean;
  choices?: string[];
}
interface NativeCommand {
  name: string;
  kind: 'sync' | 'async';
  args: NativeArg[];
}

const repo = join(dirname(fileURLToPath(import.meta.url)), '../../..');
const program = join(process.env.TV_BUILD_DIR || join(repo, 'build'), 'tests/app/command_table_json');

function nativeTable(): NativeCommand[] {
  if (!existsSync(program)) throw new Error(`${program} is missing: build the native program first (scripts/build)`);
  return JSON.parse(execFileSync(program, { encoding: 'utf8' })) as NativeCommand[];
}

// A native argument written the way src/commands.ts writes it.
function asSpec(a: NativeArg): ArgSpec {
  if (a.kind === 'choice') return a.optional ? { oneOf: a.choices ?? [], optional: true } : { oneOf: a.choices ?? [] };
  return (a.optional ? `${a.kind}?` : a.kind) as ArgSpec;
}

describe('the page command list', () => {
  const table = nativeTable();

  it('names exactly the commands of the native table', () => {
    expect(table.length).toBeGreaterThan(0);
    expect(Object.keys(COMMANDS).sort()).toEqual(table.map((c) => c.name).sort());
  });

  it('gives every command the argument keys and kinds the native side checks', () => {
    const page = COMMANDS as Record<string, Record<string, ArgSpec>>;
    for (const c of table) {
      const native = Object.fromEntries(c.args.map((a) => [a.key, asSpec(a)]));
      expect({ command: c.name, args: page[c.name] }).toEqual({ command: c.name, args: native });
    }
  });
});
