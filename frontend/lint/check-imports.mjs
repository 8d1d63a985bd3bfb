// The page's import rules, run by tests/suites/frontend (from frontend/:
// node lint/check-imports.mjs src). Fails on an import circle, on an import of
// a layer above the importer's, on an import between two peers of one layer,
// and on a module that has no place in the order. Type-only imports count: a
// type is as much a dependency to the reader as a value.
//
// The order, from the bottom up; docs/architecture.md explains it. An entry
// ending in "/" is a folder, any other a file; entries of one layer are peers.
import fs from 'node:fs';
import path from 'node:path';

export const LAYERS = [
  ['guards.ts', 'config.ts', 'earlyErrors.ts', 'env.d.ts'],
  ['bridge/', 'scrub.ts'],
  ['commands.ts'],
  ['ipc.ts'],
  ['native/', 'service/', 'reporter.ts'],
  ['state/'],
  ['audio/'],
  ['mic/'],
  ['session/'],
  ['save/', 'billing/', 'ribbon/'],
  ['app/'],
  ['ui/'],
  ['main.tsx'],
];

const SOURCE = /\.(ts|tsx)$/;
// import ... from '...', export ... from '...', import '...', import('...').
const SPECIFIERS = /(?:\bfrom\s*|\bimport\s*\(?\s*)['"]([^'"]+)['"]/g;

function sources(dir, rel = '') {
  const out = [];
  for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const r = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(...sources(dir, r));
    else if (SOURCE.test(e.name)) out.push(r);
  }
  return out.sort();
}

function resolve(files, from, spec) {
  if (!spec.startsWith('.')) return null;
  const base = path.posix.normalize(path.posix.join(path.posix.dirname(from), spec));
  for (const c of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`]) {
    if (files.has(c)) return c;
  }
  return null;
}

export function importGraph(dir) {
  const list = sources(dir);
  const files = new Set(list);
  const graph = new Map();
  for (const f of list) {
    const text = fs.readFileSync(path.join(dir, f), 'utf8');
    const to = new Set();
    for (const m of text.matchAll(SPECIFIERS)) {
      const r = resolve(files, f, m[1]);
      if (r) to.add(r);
    }
    graph.set(f, [...to].sort());
  }
  return graph;
}

function placeOf(file) {
  for (let layer = 0; layer < LAYERS.length; layer++) {
    for (const entry of LAYERS[layer]) {
      if (entry.endsWith('/') ? file.startsWith(entry) : file === entry) return { layer, entry };
    }
  }
  return null;
}

// Strongly connected components (Tarjan): every one of more than one module,
// or a module importing itself, is a circle.
function circles(graph) {
  let index = 0;
  const idx = new Map();
  const low = new Map();
  const stack = [];
  const on = new Set();
  const found = [];
  const visit = (v) => {
    idx.set(v, index);
    low.set(v, index++);
    stack.push(v);
    on.add(v);
    for (const w of graph.get(v)) {
      if (!idx.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const part = [];
      let w;
      do {
        w = stack.pop();
        on.delete(w);
        part.push(w);
      } while (w !== v);
      if (part.length > 1 || graph.get(v).includes(v)) found.push(part.sort());
    }
  };
  for (const v of graph.keys()) if (!idx.has(v)) visit(v);
  return found;
}

export function check(dir) {
  const graph = importGraph(dir);
  const unplaced = [];
  const upward = [];
  const peers = [];
  for (const [from, tos] of graph) {
    const a = placeOf(from);
    if (!a) {
      unplaced.push(from);
      continue;
    }
    for (const to of tos) {
      const b = placeOf(to);
      if (!b) continue;
      if (b.layer > a.layer) upward.push(`${from} -> ${to}`);
      else if (b.layer === a.layer && b.entry !== a.entry) peers.push(`${from} -> ${to}`);
    }
  }
  return { unplaced, upward, peers, circles: circles(graph) };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dir = process.argv[2] ?? 'src';
  const r = check(dir);
  for (const f of r.unplaced) console.log(`no place in the layer order: ${f}`);
  for (const e of r.upward) console.log(`upward import: ${e}`);
  for (const e of r.peers) console.log(`import between peers of one layer: ${e}`);
  for (const c of r.circles) console.log(`import circle: ${c.join(', ')}`);
  console.log(
    `imports: ${r.circles.length} circles, ${r.upward.length} upward, ${r.peers.length} between peers, ${r.unplaced.length} without a place`,
  );
  process.exit(r.unplaced.length + r.upward.length + r.peers.length + r.circles.length ? 1 : 0);
}
