// What the library, album and gallery screens share besides the kit: the
// small forms they show.
import { type FormEvent, type ReactNode, useState } from 'react';
import { Field, useT, type Write } from './kit';

// A one-field form: a labelled text and a button.
export function TextForm({ field, action, initial = '', submit, name }: { field: string; action: string; initial?: string; submit: (text: string) => void; name: string }) {
  const [text, setText] = useState(initial);
  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (text.trim() === '') return;
    submit(text.trim());
    setText(initial);
  };
  return (
    <form className="qln-form" onSubmit={onSubmit}>
      <Field label={field}>
        <input name={name} value={text} onChange={(e) => setText(e.target.value)} />
      </Field>
      <button type="submit">{action}</button>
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
  const t = useT();
  return (
    <TextForm
      key={revision}
      name={name}
      field={t('newTitle')}
      action={t('rename')}
      initial={title}
      submit={(next) => write.mutate({ method: 'PATCH', path, body: { expectedRevision: revision, title: next } })}
    />
  );
}
