// The calendar add-on: its settings with the calendar feed's address, session
// types, events, bookings and inquiries. Shown only with the add-on; it needs
// the service.
import type { FormEvent } from 'react';
import { contracts } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { useAddon } from './addons';
import { dateOf, ErrorNotice, Field, Loaded, NeedsService, useKit, useRead, useT, useWrite } from './kit';
import { SettingsForm } from './settings_form';

export function CalendarScreen() {
  const t = useT();
  const installed = useAddon('calendar');
  return (
    <main className="qln-screen">
      <h1>{t('groupCalendar')}</h1>
      <NeedsService>
        {installed ? <Calendar /> : <p>{t('calendarNotInstalled')}</p>}
      </NeedsService>
    </main>
  );
}

function Calendar() {
  const t = useT();
  const { locale } = useKit();
  const settings = useRead(reads.calendarSettings());
  const feed = useWrite(contracts.calendarSettings);
  const types = useRead(reads.calendar('session-types'));
  const events = useRead(reads.calendar('events'));
  const bookings = useRead(reads.calendar('bookings'));
  const inquiries = useRead(reads.calendar('inquiries'));
  const addEvent = useWrite(contracts.calendarEvent);
  const addType = useWrite(contracts.sessionType);
  const booking = useWrite(contracts.booking);
  const inquiry = useWrite(contracts.inquiry);
  const removed = useWrite(contracts.nothing);

  const newEvent = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget);
    const start = String(form.get('startsAt') ?? '');
    const end = String(form.get('endsAt') ?? '');
    if (!start || !end) return;
    addEvent.mutate({
      method: 'POST',
      path: api.calendar('events'),
      body: { title: String(form.get('title') ?? ''), startsAt: new Date(start).toISOString(), endsAt: new Date(end).toISOString() },
      touches: [api.calendar('events')],
    });
  };
  const newType = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget);
    addType.mutate({
      method: 'POST',
      path: api.calendar('session-types'),
      body: { name: String(form.get('name') ?? ''), durationMinutes: Number(form.get('durationMinutes') ?? 60) },
      touches: [api.calendar('session-types')],
    });
  };

  return (
    <>
      <SettingsForm title={t('settings')} read={reads.calendarSettings()} />
      <Loaded read={settings}>
        {(s) => (
          <p>
            {t('calendarFeedAt', { address: s.feedUrl ?? '—' })}{' '}
            <button type="button" onClick={() => feed.mutate({ method: 'POST', path: api.calendarFeed, body: {}, touches: [api.calendarSettings] })}>
              {s.feedUrl ? t('newAddress') : t('makeAddress')}
            </button>
            {s.feedUrl && (
              <button type="button" onClick={() => feed.mutate({ method: 'DELETE', path: api.calendarFeed, touches: [api.calendarSettings] })}>
                {t('removeAddress')}
              </button>
            )}
          </p>
        )}
      </Loaded>
      <ErrorNotice error={feed.error} />

      <h2>{t('events')}</h2>
      <Loaded read={events}>
        {(items) => (
          <ul className="qln-list">
            {items.map((e) => (
              <li key={e.id}>
                {dateOf(e.startsAt, locale)} · {e.title}{' '}
                <button
                  type="button"
                  onClick={() => removed.mutate({ method: 'DELETE', path: api.calendarItem('events', e.id), body: { expectedRevision: e.revision }, touches: [api.calendar('events')] })}
                >
                  {t('remove')}
                </button>
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <form onSubmit={newEvent} className="qln-inline-form">
        <Field label={t('eventTitle')}>
          <input name="title" required />
        </Field>
        <Field label={t('eventStarts')}>
          <input name="startsAt" type="datetime-local" required />
        </Field>
        <Field label={t('eventEnds')}>
          <input name="endsAt" type="datetime-local" required />
        </Field>
        <button type="submit">{t('addEvent')}</button>
      </form>
      <ErrorNotice error={addEvent.error ?? removed.error} />

      <h2>{t('sessionTypes')}</h2>
      <Loaded read={types}>
        {(items) => (
          <ul className="qln-list">
            {items.map((type) => (
              <li key={type.id}>{t('sessionLength', { name: type.name, count: type.durationMinutes })}</li>
            ))}
          </ul>
        )}
      </Loaded>
      <form onSubmit={newType} className="qln-inline-form">
        <Field label={t('sessionTypeName')}>
          <input name="name" required />
        </Field>
        <Field label={t('sessionMinutes')}>
          <input name="durationMinutes" type="number" min={5} defaultValue={60} />
        </Field>
        <button type="submit">{t('addSessionType')}</button>
      </form>
      <ErrorNotice error={addType.error} />

      <h2>{t('bookings')}</h2>
      <Loaded read={bookings}>
        {(items) => (
          <ul className="qln-list">
            {items.map((b) => (
              <li key={b.id} data-status={b.status}>
                {dateOf(b.startsAt, locale)} · {b.clientName} · {b.status}{' '}
                {b.status === 'pending' && (
                  <button
                    type="button"
                    onClick={() =>
                      booking.mutate({
                        method: 'PATCH',
                        path: api.calendarItem('bookings', b.id),
                        body: { expectedRevision: b.revision, status: 'confirmed' },
                        touches: [api.calendar('bookings')],
                      })
                    }
                  >
                    {t('confirm')}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={booking.error} />

      <h2>{t('inquiries')}</h2>
      <Loaded read={inquiries}>
        {(items) => (
          <ul className="qln-list">
            {items.map((q) => (
              <li key={q.id} data-status={q.status}>
                {q.name} · {q.email} · {q.message}{' '}
                {q.status === 'open' && (
                  <button
                    type="button"
                    onClick={() =>
                      inquiry.mutate({
                        method: 'PATCH',
                        path: api.calendarItem('inquiries', q.id),
                        body: { expectedRevision: q.revision, status: 'answered' },
                        touches: [api.calendar('inquiries')],
                      })
                    }
                  >
                    {t('markAnswered')}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={inquiry.error} />
    </>
  );
}
