// The calendar add-on: its settings with the calendar feed's address, session
// types, events, bookings and inquiries. Shown only with the add-on; it needs
// the service.
import type { FormEvent } from 'react';
import { contracts } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { useAddon } from './addons';
import { Button, Card, Empty, ListRow, PageHeader } from '../ui';
import { TextField } from '../controls';
import { dateOf, ErrorNotice, Loaded, NeedsService, useKit, useRead, useT, useWrite } from './kit';
import { SettingsForm } from './settings_form';
import { RequestStatus } from './status';

export function CalendarScreen() {
  const t = useT();
  const installed = useAddon('calendar');
  return (
    <main className="qln-page">
      <PageHeader title={t('groupCalendar')} />
      <NeedsService>{installed ? <Calendar /> : <Empty title={t('calendarNotInstalled')} />}</NeedsService>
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
    <div className="qln-columns">
      <div className="qln-stack">
        <Card title={t('events')}>
          <Loaded read={events}>
            {(items) =>
              items.length === 0 ? (
                <Empty title={t('noEvents')} />
              ) : (
                <ul className="qln-list">
                  {items.map((e) => (
                    <ListRow
                      key={e.id}
                      title={e.title}
                      meta={dateOf(e.startsAt, locale)}
                      actions={
                        <Button
                          small
                          variant="quiet"
                          onClick={() =>
                            removed.mutate({ method: 'DELETE', path: api.calendarItem('events', e.id), body: { expectedRevision: e.revision }, touches: [api.calendar('events')] })
                          }
                        >
                          {t('remove')}
                        </Button>
                      }
                    />
                  ))}
                </ul>
              )
            }
          </Loaded>
          <form onSubmit={newEvent} className="qln-form">
            <div className="qln-form__fields">
              <TextField label={t('eventTitle')} name="title" required />
              <TextField label={t('eventStarts')} name="startsAt" type="datetime-local" required />
              <TextField label={t('eventEnds')} name="endsAt" type="datetime-local" required />
            </div>
            <div className="qln-form__actions">
              <Button type="submit">{t('addEvent')}</Button>
            </div>
          </form>
          <ErrorNotice error={addEvent.error ?? removed.error} />
        </Card>
        <Card title={t('bookings')}>
          <Loaded read={bookings}>
            {(items) =>
              items.length === 0 ? (
                <Empty title={t('noBookings')} />
              ) : (
                <ul className="qln-list">
                  {items.map((b) => (
                    <ListRow
                      key={b.id}
                      data-status={b.status}
                      title={b.clientName}
                      meta={dateOf(b.startsAt, locale)}
                      badges={<RequestStatus word={b.status} />}
                      actions={
                        b.status === 'pending' && (
                          <Button
                            small
                            variant="primary"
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
                          </Button>
                        )
                      }
                    />
                  ))}
                </ul>
              )
            }
          </Loaded>
          <ErrorNotice error={booking.error} />
        </Card>
        <Card title={t('inquiries')}>
          <Loaded read={inquiries}>
            {(items) =>
              items.length === 0 ? (
                <Empty title={t('noInquiries')} />
              ) : (
                <ul className="qln-list">
                  {items.map((q) => (
                    <ListRow
                      key={q.id}
                      data-status={q.status}
                      title={q.name}
                      meta={q.email}
                      badges={<RequestStatus word={q.status} />}
                      actions={
                        q.status === 'open' && (
                          <Button
                            small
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
                          </Button>
                        )
                      }
                    >
                      <span className="qln-list-row__text">{q.message}</span>
                    </ListRow>
                  ))}
                </ul>
              )
            }
          </Loaded>
          <ErrorNotice error={inquiry.error} />
        </Card>
      </div>
      <div className="qln-stack">
        <SettingsForm title={t('settings')} read={reads.calendarSettings()} />
        <Card title={t('calendarFeed')}>
          <Loaded read={settings}>
            {(s) => (
              <>
                <p className="qln-card__lead qln-break">{t('calendarFeedAt', { address: s.feedUrl ?? '—' })}</p>
                <div className="qln-form__actions">
                  <Button small onClick={() => feed.mutate({ method: 'POST', path: api.calendarFeed, body: {}, touches: [api.calendarSettings] })}>
                    {s.feedUrl ? t('newAddress') : t('makeAddress')}
                  </Button>
                  {s.feedUrl && (
                    <Button small variant="quiet" onClick={() => feed.mutate({ method: 'DELETE', path: api.calendarFeed, touches: [api.calendarSettings] })}>
                      {t('removeAddress')}
                    </Button>
                  )}
                </div>
              </>
            )}
          </Loaded>
          <ErrorNotice error={feed.error} />
        </Card>
        <Card title={t('sessionTypes')}>
          <Loaded read={types}>
            {(items) =>
              items.length === 0 ? (
                <Empty title={t('noSessionTypes')} />
              ) : (
                <ul className="qln-list">
                  {items.map((type) => (
                    <ListRow key={type.id} title={t('sessionLength', { name: type.name, count: type.durationMinutes })} />
                  ))}
                </ul>
              )
            }
          </Loaded>
          <form onSubmit={newType} className="qln-form">
            <div className="qln-form__fields">
              <TextField label={t('sessionTypeName')} name="name" required />
              <TextField label={t('sessionMinutes')} name="durationMinutes" type="number" min={5} defaultValue={60} />
            </div>
            <div className="qln-form__actions">
              <Button type="submit">{t('addSessionType')}</Button>
            </div>
          </form>
          <ErrorNotice error={addType.error} />
        </Card>
      </div>
    </div>
  );
}
