// The studio's own components of the design system (ui/tokens.css): every
// screen builds its controls, headers, cards, lists and notices from these, so
// no screen styles a control of its own. Each control carries its visible
// label, which names it for assistive technology too.
import { useId, type ButtonHTMLAttributes, type ReactNode } from 'react';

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

