// The design system's fields, choices, tabs and meters: what screens build
// their forms and panels from. Apart from ui.tsx, which the frame and the
// first screen stand on, so that they load with the screens that use them.
import {
  useId,
  useRef,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';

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
