// Writes the answers the offline composer reads, as the program gives them in
// front of the development service: `vite-node scripts/record-answers.ts <output file>`
// starts the test bridge signed in (QS_TEST_BRIDGE, else the build's), reads
// every recorded path through it and stops it again.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { startBridge } from '../test/support/bridge';
import { recordAnswers } from '../test/support/recorded';

const [output] = process.argv.slice(2);
if (!output) {
  console.error('usage: record-answers <output file>');
  process.exit(2);
}
const bridge = await startBridge();
try {
  const recorded = await recordAnswers(bridge.origin);
  const failed = Object.entries(recorded).filter(([, answer]) => answer.status !== 200);
  if (failed.length > 0) throw new Error(`not answered: ${failed.map(([path, a]) => `${path} ${a.status}`).join(', ')}\n${bridge.output()}`);
  mkdirSync(dirname(output), { recursive: true });
  writeFileSync(output, `${JSON.stringify(recorded, null, 1)}\n`);
} finally {
  await bridge.stop();
}
