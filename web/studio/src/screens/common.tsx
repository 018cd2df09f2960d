// What the library, album and gallery screens share besides the kit: the
// small forms and states they show.
import { type FormEvent, type ReactNode, useEffect, useState } from 'react';
import { ApiError } from '../client';
import { extend } from '../app/i18n';
import { words } from '../app/runtime';
import type { Write } from './kit';

extend({
  en: {
    loading: 'Loading…',
    failedRead: 'This could not be read ({code}).',
    failedWrite: 'This could not be saved ({code}).',
    rename: 'Rename',
    save: 'Save',
    cancel: 'Cancel',
    photoCount: { one: '{count} photo', other: '{count} photos' },
  },
  pl: {
    loading: 'Wczytywanie…',
    failedRead: 'Nie udało się tego wczytać ({code}).',
    failedWrite: 'Nie udało się tego zapisać ({code}).',
    rename: 'Zmień nazwę',
    save: 'Zapisz',
    cancel: 'Anuluj',
    photoCount: { one: '{count} zdjęcie', few: '{count} zdjęcia', many: '{count} zdjęć', other: '{count} zdjęcia' },
  },
});

export const t = words.t;

export { itemsOf, useRead, useWrite } from './kit';

const codeOf = (error: unknown) => (error instanceof ApiError ? error.code : 'HTTP_ERROR');

// The loading or failed state of a read, or nothing once it has its answer.
export function ReadState({ read }: { read: { isPending: boolean; isError: boolean; error: unknown } }) {
  if (read.isError) return <p role="alert">{t('failedRead', { code: codeOf(read.error) })}</p>;
  if (read.isPending) return <p>{t('loading')}</p>;
  return null;
}

export function WriteError({ error }: { error: unknown }) {
  if (!error) return null;
  return <p role="alert">{t('failedWrite', { code: codeOf(error) })}</p>;
}

// A one-field form: a text and a button.
export function TextForm({ label, initial = '', submit, name }: { label: string; initial?: string; submit: (text: string) => void; name: string }) {
  const [text, setText] = useState(initial);
  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (text.trim() === '') return;
    submit(text.trim());
    setText(initial);
  };
  return (
    <form className="qln-form" onSubmit={onSubmit}>
      <input aria-label={name} name={name} value={text} onChange={(e) => setText(e.target.value)} />
      <button type="submit">{label}</button>
    </form>
  );
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="qln-section">
      <h2>{title}</h2>
      {children}
    </section>
  );
}

// Renames a library, an album or a gallery: the title with the revision the user saw.
export function Rename({ path, revision, title, name, write }: { path: string; revision: number; title: string; name: string; write: { mutate(write: Write): void } }) {
  return (
    <TextForm
      key={revision}
      name={name}
      label={t('rename')}
      initial={title}
      submit={(next) => write.mutate({ method: 'PATCH', path, body: { expectedRevision: revision, title: next } })}
    />
  );
}

// Reads again and again while shown: `read` gives the wait before the next
// read in milliseconds. It starts over when `deps` change.
export function usePolling(read: (stopped: () => boolean) => Promise<number>, deps: unknown[], enabled = true) {
  useEffect(() => {
    if (!enabled) return;
    let stopped = false;
    let timer = 0;
    const next = async () => {
      const wait = await read(() => stopped);
      if (!stopped) timer = window.setTimeout(() => void next(), wait);
    };
    void next();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [enabled, ...deps]); // eslint-disable-line react-hooks/exhaustive-deps
}
