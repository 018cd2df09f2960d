// Writes the answers the offline composer reads, as a running service (or the
// program in front of it) gives them: `vite-node scripts/record-answers.ts <base> <output file>`.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { recordAnswers } from '../test/support/recorded';

const [base, output] = process.argv.slice(2);
if (!base || !output) {
  console.error('usage: record-answers <service base address> <output file>');
  process.exit(2);
}
const recorded = await recordAnswers(base);
mkdirSync(dirname(output), { recursive: true });
writeFileSync(output, `${JSON.stringify(recorded, null, 1)}\n`);
