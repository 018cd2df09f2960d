// What the screens share besides the kit: the small forms they show, the
// rename dialog of libraries, albums and galleries, and the share of a whole.
import { type FormEvent, useState } from 'react';
import { Link } from 'react-router-dom';
import { Dialog } from '../app/dialog';
import { Button, type ButtonVariant } from '../ui';
import { TextField } from '../controls';
import { useT, type Write } from './kit';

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
    <form className="qln-inline-form" onSubmit={onSubmit}>
      <TextField label={field} name={name} value={text} onChange={(e) => setText(e.target.value)} />
      <Button type="submit">{action}</Button>
    </form>
  );
}

// Where a screen lies: links to the screens above it, as [address, name].
export function Trail({ steps }: { steps: [string, string][] }) {
  const t = useT();
  return (
    <nav aria-label={t('trail')}>
      <ol className="qln-breadcrumbs">
        {steps.map(([to, name]) => (
          <li key={to}>
            <Link to={to}>{name}</Link>
          </li>
        ))}
      </ol>
    </nav>
  );
}

// A number of bytes as people read it: "14.3 MB".
export function size(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
}

// A share of a whole in whole percent, at most 100 (0 of nothing).
export const share = (used: number, limit: number) => (limit > 0 ? Math.min(100, Math.round((used / limit) * 100)) : 0);

// One text asked for in a dialog (a new title, a caption): handed to `save`
// trimmed, and only when it is not empty and not what it was.
export function TextDialog({
  open,
  label,
  heading,
  field,
  name,
  value,
  action,
  close,
  save,
}: {
  open: boolean;
  label: string;
  heading: string;
  field: string;
  name: string;
  value: string;
  action: string;
  close: () => void;
  save: (text: string) => void;
}) {
  const t = useT();
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const text = String(new FormData(event.currentTarget).get(name) ?? '').trim();
    if (text !== '' && text !== value) save(text);
    close();
  };
  return (
    <Dialog open={open} label={label} className="qln-dialog" onClose={close}>
      <form className="qln-dialog__body" onSubmit={submit}>
        <h2 className="qln-dialog__title">{heading}</h2>
        <TextField label={field} name={name} defaultValue={value} />
        <div className="qln-dialog__actions">
          <Button variant="quiet" onClick={close}>
            {t('cancel')}
          </Button>
          <Button variant="primary" type="submit">
            {action}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

// Renames a library, an album or a gallery in a dialog: the title with the
// revision the user saw.
export function Rename({ path, revision, title, name, write }: { path: string; revision: number; title: string; name: string; write: { mutate(write: Write): void } }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button onClick={() => setOpen(true)}>{t('renameOpen')}</Button>
      <TextDialog
        open={open}
        label={t('rename')}
        heading={t('rename')}
        field={t('newTitle')}
        name={name}
        value={title}
        action={t('rename')}
        close={() => setOpen(false)}
        save={(next) => write.mutate({ method: 'PATCH', path, body: { expectedRevision: revision, title: next } })}
      />
    </>
  );
}

// A button whose action is asked about first, in a dialog: `question` is
// asked, `label` acts (and names the button).
export function Confirm({ label, question, run, variant = 'danger', disabled, title }: { label: string; question: string; run: () => void; variant?: ButtonVariant; disabled?: boolean; title?: string }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const close = () => setOpen(false);
  return (
    <>
      <Button variant={variant} disabled={disabled} title={title} onClick={() => setOpen(true)}>
        {label}
      </Button>
      <Dialog open={open} label={question} className="qln-dialog" onClose={close}>
        <div className="qln-dialog__body">
          <h2 className="qln-dialog__title">{question}</h2>
          <div className="qln-dialog__actions">
            <Button variant="quiet" onClick={close}>
              {t('cancel')}
            </Button>
            <Button
              variant={variant}
              onClick={() => {
                close();
                run();
              }}
            >
              {label}
            </Button>
          </div>
        </div>
      </Dialog>
    </>
  );
}
