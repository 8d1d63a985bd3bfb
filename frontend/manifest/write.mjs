// Writes the resolved manifest: node manifest/write.mjs OUT.json
import { writeFileSync } from 'node:fs';
import { readConfig, resolveManifest } from './resolve.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node manifest/write.mjs OUT.json');
  process.exit(2);
}
writeFileSync(out, JSON.stringify(resolveManifest(readConfig()), null, 2) + '\n');
