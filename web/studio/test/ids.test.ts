import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { derivedId } from '../src/ids';

// The same file is read by the program's own tests.
const vectors: { kind: string; key: string; id: string }[] = JSON.parse(
  readFileSync(resolve(__dirname, '../../../tests/data/derived-ids.json'), 'utf8'),
).vectors;

describe('ids derived from operation keys', () => {
  it('match the shared vectors', () => {
    expect(vectors.length).toBeGreaterThan(0);
    for (const v of vectors) expect([v.kind, v.key, derivedId(v.kind, v.key)]).toEqual([v.kind, v.key, v.id]);
  });

  it('differ by kind for one key, and keep the version and variant bits', () => {
    const kinds = ['library', 'album', 'gallery', 'media', 'recipient', 'access', 'credential'];
    const ids = kinds.map((kind) => derivedId(kind, 'same-key'));
    expect(new Set(ids).size).toBe(kinds.length);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
