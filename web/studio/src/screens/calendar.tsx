// The calendar add-on: its settings with the calendar feed's address, session
// types, events, bookings and inquiries. Shown only with the add-on; it needs
// the service.
import type { FormEvent } from 'react';
import { contracts } from '../contracts';
import { api } from '../paths';
import { useAddon } from './addons';
import { dateOf, ErrorNotice, Loaded, NeedsService, useKit, useRead, useSay, useWrite } from './kit';
import { SettingsForm } from './settings_form';

export function CalendarScreen() {
  const say = useSay();
  const installed = useAddon('calendar');
  return (
    <main className="qln-screen">
      <h1>{say({ en: 'Calendar', pl: 'Kalendarz' })}</h1>
      <NeedsService>
        {installed ? <Calendar /> : <p>{say({ en: 'The calendar add-on is not installed.', pl: 'Dodatek kalendarza nie jest zainstalowany.' })}</p>}
      </NeedsService>
    </main>
  );
}

function Calendar() {
  const say = useSay();
  const { locale } = useKit();
  const settings = useRead(contracts.calendarSettings, api.calendarSettings);
  const feed = useWrite(contracts.calendarSettings);
  const types = useRead(contracts.sessionTypes, api.calendar('session-types'));
  const events = useRead(contracts.calendarEvents, api.calendar('events'));
  const bookings = useRead(contracts.bookings, api.calendar('bookings'));
  const inquiries = useRead(contracts.inquiries, api.calendar('inquiries'));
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
      <SettingsForm title={say({ en: 'Settings', pl: 'Ustawienia' })} schema={contracts.calendarSettings} path={api.calendarSettings} />
      <Loaded read={settings}>
        {(s) => (
          <p>
            {say({ en: 'Calendar feed', pl: 'Kanał kalendarza' })}: {s.feedUrl ?? '—'}{' '}
            <button type="button" onClick={() => feed.mutate({ method: 'POST', path: api.calendarFeed, body: {}, touches: [api.calendarSettings] })}>
              {s.feedUrl ? say({ en: 'New address', pl: 'Nowy adres' }) : say({ en: 'Make an address', pl: 'Utwórz adres' })}
            </button>
            {s.feedUrl && (
              <button type="button" onClick={() => feed.mutate({ method: 'DELETE', path: api.calendarFeed, touches: [api.calendarSettings] })}>
                {say({ en: 'Remove the address', pl: 'Usuń adres' })}
              </button>
            )}
          </p>
        )}
      </Loaded>
      <ErrorNotice error={feed.error} />

      <h2>{say({ en: 'Events', pl: 'Wydarzenia' })}</h2>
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
                  {say({ en: 'Remove', pl: 'Usuń' })}
                </button>
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <form onSubmit={newEvent} className="qln-inline-form">
        <input name="title" required placeholder={say({ en: 'Title', pl: 'Tytuł' })} />
        <input name="startsAt" type="datetime-local" required />
        <input name="endsAt" type="datetime-local" required />
        <button type="submit">{say({ en: 'Add an event', pl: 'Dodaj wydarzenie' })}</button>
      </form>
      <ErrorNotice error={addEvent.error ?? removed.error} />

      <h2>{say({ en: 'Session types', pl: 'Rodzaje sesji' })}</h2>
      <Loaded read={types}>
        {(items) => (
          <ul className="qln-list">
            {items.map((t) => (
              <li key={t.id}>
                {t.name} · {t.durationMinutes} min
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <form onSubmit={newType} className="qln-inline-form">
        <input name="name" required placeholder={say({ en: 'Name', pl: 'Nazwa' })} />
        <input name="durationMinutes" type="number" min={5} defaultValue={60} />
        <button type="submit">{say({ en: 'Add a session type', pl: 'Dodaj rodzaj sesji' })}</button>
      </form>
      <ErrorNotice error={addType.error} />

      <h2>{say({ en: 'Bookings', pl: 'Rezerwacje' })}</h2>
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
                    {say({ en: 'Confirm', pl: 'Potwierdź' })}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={booking.error} />

      <h2>{say({ en: 'Inquiries', pl: 'Zapytania' })}</h2>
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
                    {say({ en: 'Mark answered', pl: 'Oznacz jako odpowiedziane' })}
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
