// Ids of records created with an operation key, derived the way the service
// derives them, so a record created offline keeps its id once it is sent.
import { sha256 } from '@noble/hashes/sha2';

export type CreatedKind = 'library' | 'album' | 'gallery' | 'media' | 'recipient' | 'access' | 'credential';

const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

// The first 16 bytes of SHA-256(kind + ":" + key) in the UUID version-4 layout.
export function derivedId(kind: CreatedKind | string, key: string): string {
  const digest = sha256(new TextEncoder().encode(`${kind}:${key}`)).slice(0, 16);
  digest[6] = (digest[6] & 0x0f) | 0x40;
  digest[8] = (digest[8] & 0x3f) | 0x80;
  const h = hex(digest);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
