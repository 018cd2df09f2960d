// Writes the page's route table as JSON, with each entry's sample path filled
// in: `vite-node scripts/export-routes.ts <output file>`.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { routeTable, samplePath } from '../src/routes';

const output = process.argv[2];
if (!output) {
  console.error('usage: export-routes <output file>');
  process.exit(2);
}
const routes = routeTable.map((entry) => ({
  name: entry.name,
  method: entry.method,
  template: entry.template,
  path: samplePath(entry),
  params: entry.params,
  body: entry.body ?? null,
  offline: entry.offline === true,
}));
mkdirSync(dirname(output), { recursive: true });
writeFileSync(output, `${JSON.stringify({ routes }, null, 1)}\n`);
