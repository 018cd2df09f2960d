// The status words of the service's records as badges in the page's
// language, each in the tone of what it means; a word the page does not know
// is shown as the service wrote it.
import type { PlainKey, T } from '../texts';
import { Badge, type Tone } from '../ui';
import { useT } from './kit';

type Words = Record<string, [PlainKey, Tone]>;

// Libraries and albums.
const records: Words = {
  draft: ['statusDraft', 'neutral'],
  published: ['statusPublished', 'info'],
  archived: ['statusArchived', 'neutral'],
};

// Recipients' links.
const links: Words = {
  active: ['linkActive', 'success'],
  blocked: ['linkBlocked', 'danger'],
  expired: ['linkExpired', 'neutral'],
  scheduled: ['linkScheduled', 'info'],
  revoked: ['linkRevoked', 'neutral'],
};

// Publications.
const publications: Words = {
  published: ['publicationPublished', 'success'],
  publishing: ['publicationPublishing', 'info'],
  stuck: ['publicationStuck', 'danger'],
  abandoned: ['publicationAbandoned', 'neutral'],
};

// Bookings, inquiries and notifications of recipients.
const requests: Words = {
  pending: ['requestPending', 'info'],
  confirmed: ['requestConfirmed', 'success'],
  open: ['requestOpen', 'info'],
  answered: ['requestAnswered', 'success'],
  sent: ['requestSent', 'success'],
  failed: ['requestFailed', 'danger'],
};

const known = (words: Words, word: string) => (Object.prototype.hasOwnProperty.call(words, word) ? words[word] : null);

export const statusText = (t: T, words: Words, word: string) => {
  const entry = known(words, word);
  return entry ? t(entry[0]) : word;
};

function StatusBadge({ words, word }: { words: Words; word: string }) {
  const t = useT();
  const entry = known(words, word);
  return (
    <Badge tone={entry?.[1] ?? 'neutral'} data-status={word}>
      {entry ? t(entry[0]) : word}
    </Badge>
  );
}

export const RecordStatus = ({ word }: { word: string }) => <StatusBadge words={records} word={word} />;
export const LinkStatus = ({ word }: { word: string }) => <StatusBadge words={links} word={word} />;
export const PublicationStatus = ({ word }: { word: string }) => <StatusBadge words={publications} word={word} />;
export const RequestStatus = ({ word }: { word: string }) => <StatusBadge words={requests} word={word} />;
export const publicationWord = (t: T, word: string) => statusText(t, publications, word);
