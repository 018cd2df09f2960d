// The studio's own components of the design system (ui/tokens.css): every
// screen builds its controls, headers, cards, lists and notices from these, so
// no screen styles a control of its own. Each control carries its visible
// label, which names it for assistive technology too.
import {
  useId,
  useRef,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';

export type ButtonVariant = 'primary' | 'secondary' | 'quiet' | 'danger';

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & { variant?: ButtonVariant; small?: boolean };

// A button: "button" unless it submits a form.
export function Button({ variant = 'secondary', small = false, type = 'button', className, ...props }: ButtonProps) {
  const classes = `qln-button qln-button--${variant}${small ? ' qln-button--small' : ''}${className ? ` ${className}` : ''}`;
  return <button type={type} className={classes} {...props} />;
}

// A button that shows a sign instead of words; `label` names it.
export function IconButton({ label, raised = false, className, children, ...props }: ButtonHTMLAttributes<HTMLButtonElement> & { label: string; raised?: boolean }) {
  return (
    <button
      type="button"
      className={`qln-icon-button${raised ? ' qln-icon-button--raised' : ''}${className ? ` ${className}` : ''}`}
      aria-label={label}
      title={label}
      {...props}
    >
      <span aria-hidden="true">{children}</span>
    </button>
  );
}

// A control with its visible label above it (and a hint below, if any); in
// a row that says what it is about, the label may be kept for assistive
// technology alone (`hideLabel`).
export function Field({ label, hint, hideLabel = false, children }: { label: string; hint?: string; hideLabel?: boolean; children: ReactNode }) {
  return (
    <label className="qln-field">
      <span className={hideLabel ? 'qln-visually-hidden' : 'qln-field__label'}>{label}</span>
      {children}
      {hint && <span className="qln-field__hint">{hint}</span>}
    </label>
  );
}

type Labelled = { label: string; hint?: string; hideLabel?: boolean };

export function TextField({ label, hint, hideLabel, ...input }: Labelled & InputHTMLAttributes<HTMLInputElement>) {
  return (
    <Field label={label} hint={hint} hideLabel={hideLabel}>
      <input className="qln-control" {...input} />
    </Field>
  );
}

export function TextArea({ label, hint, hideLabel, ...area }: Labelled & TextareaHTMLAttributes<HTMLTextAreaElement>) {
  return (
    <Field label={label} hint={hint} hideLabel={hideLabel}>
      <textarea className="qln-control" {...area} />
    </Field>
  );
}

export function Select({ label, hint, hideLabel, children, ...select }: Labelled & SelectHTMLAttributes<HTMLSelectElement>) {
  return (
    <Field label={label} hint={hint} hideLabel={hideLabel}>
      <select className="qln-control" {...select}>
        {children}
      </select>
    </Field>
  );
}

// A file to send (an image, a video): the system's picker behind a labelled control.
export function FileField({ label, hint, hideLabel, ...input }: Labelled & Omit<InputHTMLAttributes<HTMLInputElement>, 'type'>) {
  return (
    <Field label={label} hint={hint} hideLabel={hideLabel}>
      <input type="file" className="qln-control" {...input} />
    </Field>
  );
}

type Toggle = { label: string } & Omit<InputHTMLAttributes<HTMLInputElement>, 'type'>;

// A choice that shows or includes something (a filter, an option of an action).
export function Checkbox({ label, ...input }: Toggle) {
  return (
    <label className="qln-check">
      <input type="checkbox" className="qln-check__box" {...input} />
      <span>{label}</span>
    </label>
  );
}

// A setting that is on or off.
export function Switch({ label, ...input }: Toggle) {
  return (
    <label className="qln-switch">
      <input type="checkbox" role="switch" className="qln-switch__input" {...input} />
      <span className="qln-switch__track" aria-hidden="true" />
      <span>{label}</span>
    </label>
  );
}

export type Tone = 'neutral' | 'info' | 'success' | 'warning' | 'danger';

export function Badge({ tone = 'neutral', children, ...data }: { tone?: Tone; children: ReactNode } & Record<`data-${string}`, string>) {
  return (
    <span className={tone === 'neutral' ? 'qln-badge' : `qln-badge qln-badge--${tone}`} {...data}>
      {children}
    </span>
  );
}

// The top of a screen: where it lies, its title (with the element's mark, if
// any), what it is about, and its main actions.
export function PageHeader({
  title,
  mark,
  subtitle,
  actions,
  trail,
  ...data
}: { title: ReactNode; mark?: ReactNode; subtitle?: ReactNode; actions?: ReactNode; trail?: ReactNode } & Record<`data-${string}`, string>) {
  return (
    <header className="qln-page-header" {...data}>
      <div className="qln-page-header__text">
        {trail}
        <h1 className="qln-page-header__title">
          {title}
          {mark}
        </h1>
        {subtitle && <p className="qln-page-header__subtitle">{subtitle}</p>}
      </div>
      {actions && <div className="qln-page-header__actions">{actions}</div>}
    </header>
  );
}

// A section of a screen on a raised surface, with its title and actions.
export function Card({ title, lead, actions, children }: { title?: string; lead?: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  const id = useId();
  return (
    <section className="qln-card" aria-labelledby={title ? id : undefined}>
      {(title || actions) && (
        <div className="qln-card__header">
          {title && (
            <h2 id={id} className="qln-card__title">
              {title}
            </h2>
          )}
          {actions}
        </div>
      )}
      {lead && <p className="qln-card__lead">{lead}</p>}
      {children}
    </section>
  );
}

// One row of a list: what it is, a line about it, its badges and actions.
export function ListRow({
  title,
  meta,
  badges,
  actions,
  children,
  ...data
}: { title: ReactNode; meta?: ReactNode; badges?: ReactNode; actions?: ReactNode; children?: ReactNode } & Record<`data-${string}`, string>) {
  return (
    <li className="qln-list-row" {...data}>
      <div className="qln-list-row__main">
        <span className="qln-list-row__title">{title}</span>
        {meta && <span className="qln-list-row__meta">{meta}</span>}
        {children}
      </div>
      {badges && <div className="qln-list-row__badges">{badges}</div>}
      {actions && <div className="qln-list-row__actions">{actions}</div>}
    </li>
  );
}

// What an empty list says instead.
export function Empty({ title, text, action }: { title: string; text?: string; action?: ReactNode }) {
  return (
    <div className="qln-empty">
      <p className="qln-empty__title">{title}</p>
      {text && <p className="qln-empty__text">{text}</p>}
      {action}
    </div>
  );
}

export type NoticeTone = 'info' | 'warning' | 'error';

// A notice: an error is announced at once, the others politely.
export function Notice({ tone = 'info', children, dismiss, ...data }: { tone?: NoticeTone; children: ReactNode; dismiss?: { label: string; run: () => void } } & Record<`data-${string}`, string>) {
  return (
    <div role={tone === 'error' ? 'alert' : 'status'} className={`qln-notice qln-notice--${tone}`} {...data}>
      <div className="qln-notice__text">{children}</div>
      {dismiss && (
        <IconButton label={dismiss.label} onClick={dismiss.run}>
          ×
        </IconButton>
      )}
    </div>
  );
}

// A row of tabs over one panel: the arrow keys, Home and End move between the
// tabs, and only the chosen tab is in the tab order.
export function Tabs<K extends string>({
  label,
  tabs,
  current,
  choose,
  children,
}: {
  label: string;
  tabs: readonly { key: K; title: string }[];
  current: K;
  choose: (tab: K) => void;
  children: ReactNode;
}) {
  const id = useId();
  const list = useRef<HTMLDivElement>(null);
  const keys = (event: KeyboardEvent<HTMLButtonElement>) => {
    const at = tabs.findIndex((tab) => tab.key === current);
    const to =
      event.key === 'ArrowRight' ? at + 1 : event.key === 'ArrowLeft' ? at - 1 : event.key === 'Home' ? 0 : event.key === 'End' ? tabs.length - 1 : null;
    if (to === null) return;
    event.preventDefault();
    const next = tabs[(to + tabs.length) % tabs.length];
    choose(next.key);
    list.current?.querySelector<HTMLButtonElement>(`[data-tab="${next.key}"]`)?.focus();
  };
  return (
    <>
      <div ref={list} role="tablist" aria-label={label} className="qln-tabs">
        {tabs.map((tab) => (
          <button
            key={tab.key}
            type="button"
            role="tab"
            id={`${id}-${tab.key}`}
            data-tab={tab.key}
            className="qln-tab"
            aria-selected={tab.key === current}
            aria-controls={`${id}-panel`}
            tabIndex={tab.key === current ? 0 : -1}
            onClick={() => choose(tab.key)}
            onKeyDown={keys}
          >
            {tab.title}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${id}-panel`} aria-labelledby={`${id}-${current}`} className="qln-tab-panel">
        {children}
      </div>
    </>
  );
}

// A number of the week, the month or the plan, with what it counts.
export function Stat({ label, value, note }: { label: string; value: ReactNode; note?: ReactNode }) {
  return (
    <div className="qln-stat">
      <dt className="qln-stat__label">{label}</dt>
      <dd className="qln-stat__value">{value}</dd>
      {note && <dd className="qln-stat__note">{note}</dd>}
    </div>
  );
}

// How much of something is used, as a bar with its words beside it.
export function Meter({ label, used, share, words }: { label: string; used: string; share: number; words: ReactNode }) {
  const percent = Math.max(0, Math.min(100, share));
  return (
    <div className="qln-meter">
      <div className="qln-meter__track" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-valuetext={used}>
        <div className="qln-meter__fill" data-level={percent >= 90 ? 'high' : 'normal'} style={{ width: `${percent}%` }} />
      </div>
      <div className="qln-meter__label">{words}</div>
    </div>
  );
}
