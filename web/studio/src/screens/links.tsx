// Links: every link handed out, across all libraries. Each row tells what it
// opens, for whom and until when, and copies, edits, blocks, unblocks or
// revokes it; actions still queued on this computer show as queued until the
// program has sent them. The library's "Recipient links" uses the same rows.
import { useState } from 'react';
import { recipientLink, tokenOf } from '../build';
import { ApiError } from '../client';
import { contracts, type Access } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import type { PlainKey } from '../texts';
import { Badge, Button, Card, Empty, ListRow, PageHeader } from '../ui';
import { TextField } from '../controls';
import { dateOf, ErrorNotice, itemsOf, Loaded, queuedActions, useDesktop, useGate, useKit, useRead, useReads, useT, useWrite } from './kit';
import { LinkStatus } from './status';

// The answers an access write changes.
export const linkTouches = (libraryId: string) => [paths.accesses(libraryId), api.shortLinks(libraryId), paths.recipients];

// The address a recipient opens: the recipients' library address, "/#" and the link's token.
export const addressOf = (access: Pick<Access, 'linkUrl'>, base?: string) => recipientLink(tokenOf(access.linkUrl), base);

// A library that exists only on this computer has handed out no link yet.
const isLocal = (error: unknown) => error instanceof ApiError && error.code === 'LOCAL';

// Every library's links, read library by library: the lists the program keeps
// for offline use and lays queued link changes over.
export function LinksScreen() {
  const t = useT();
  const libraries = useRead(reads.libraries());
  const recipients = useRead(reads.recipients());
  const owned = itemsOf(libraries.data);
  const lists = useReads(owned.map((l) => reads.accesses(l.id)));
  const names = new Map(itemsOf(recipients.data).map((r) => [r.id, r.displayName]));
  return (
    <main className="qln-page">
      <PageHeader title={t('links')} subtitle={t('linksLead')} />
      <Loaded read={libraries}>
        {() => {
          const pending = lists.some((list) => list.isPending);
          const cards = owned.map((library, i) =>
            isLocal(lists[i].error) || (!lists[i].error && itemsOf(lists[i].data).length === 0) ? null : (
              <Card key={library.id} title={library.title}>
                {lists[i].error ? (
                  <Loaded read={lists[i]}>{() => null}</Loaded>
                ) : (
                  <ul className="qln-list" data-library={library.id}>
                    {itemsOf(lists[i].data).map((access) => (
                      <LinkRow
                        key={access.accessId}
                        access={access}
                        opens={library.title}
                        forWhom={access.recipientIds.map((id) => names.get(id) ?? id).join(', ')}
                      />
                    ))}
                  </ul>
                )}
              </Card>
            ),
          );
          return (
            <div className="qln-stack">
              {cards}
              {pending && <p className="qln-wait">{t('loading')}</p>}
              {!pending && cards.every((card) => card === null) && <Empty title={t('noLinks')} />}
            </div>
          );
        }}
      </Loaded>
    </main>
  );
}

const actionWords: Record<string, PlainKey> = {
  create: 'actionCreate',
  edit: 'actionEdit',
  block: 'actionBlock',
  unblock: 'actionUnblock',
  revoke: 'actionRevoke',
};

export function LinkRow({ access, opens, forWhom }: { access: Access; opens: string; forWhom: string }) {
  const t = useT();
  const { locale } = useKit();
  const { queued } = useDesktop();
  const [editing, setEditing] = useState(false);
  const write = useWrite(contracts.access);
  const library = paths.library(access.libraryId);
  const path = paths.access(access.libraryId, access.accessId);
  const credential = api.credential(access.libraryId, access.accessId, access.credentialId);
  const allowed = useGate(library);
  const touches = linkTouches(access.libraryId);
  const waiting = queuedActions(access.accessId, queued);
  const address = addressOf(access);
  const revoked = access.state === 'revoked';
  const blocked = access.status === 'blocked';

  return (
    <ListRow
      data-access={access.accessId}
      data-state={access.state}
      title={access.title ?? t('untitledLink')}
      meta={[opens, forWhom || '—', ...(access.expiresAt ? [t('linkValidUntil', { date: dateOf(access.expiresAt, locale) })] : [])].join(' · ')}
      badges={
        <>
          <LinkStatus word={access.state} />
          {waiting.map((action) => (
            <Badge key={action} tone="info" data-queued={action}>
              {t('queuedAction', { action: Object.prototype.hasOwnProperty.call(actionWords, action) ? t(actionWords[action]) : action })}
            </Badge>
          ))}
        </>
      }
      actions={
        <>
          <Button small disabled={!address} onClick={() => address && void navigator.clipboard?.writeText(address)}>
            {t('copy')}
          </Button>
          <Button small disabled={revoked} onClick={() => setEditing(!editing)}>
            {t('edit')}
          </Button>
          <Button
            small
            disabled={revoked}
            onClick={() =>
              write.mutate({
                method: 'POST',
                path: `${credential}/status`,
                body: { status: blocked ? 'active' : 'blocked', expectedStatus: access.status },
                touches,
              })
            }
          >
            {blocked ? t('unblock') : t('block')}
          </Button>
          <Button small variant="danger" disabled={revoked} onClick={() => write.mutate({ method: 'POST', path: `${credential}/revoke`, body: {}, touches })}>
            {t('revoke')}
          </Button>
          <Button
            small
            variant="quiet"
            {...(revoked ? { disabled: true } : allowed('POST', `${credential}/code`))}
            onClick={() => write.mutate({ method: 'POST', path: `${credential}/code`, body: { enabled: access.accessCode === null }, touches })}
          >
            {access.accessCode === null ? t('addAccessCode') : t('removeAccessCode')}
          </Button>
          <ShortLink access={access} />
        </>
      }
    >
      {editing && (
        <form
          className="qln-form"
          onSubmit={(event) => {
            event.preventDefault();
            const form = new FormData(event.currentTarget);
            const title = String(form.get('title') ?? '').trim();
            const until = String(form.get('expiresAt') ?? '');
            const changes: Record<string, unknown> = {};
            if (title !== (access.title ?? '')) changes.title = title === '' ? null : title;
            const expiresAt = until === '' ? null : new Date(until).toISOString();
            if (expiresAt !== access.expiresAt) changes.expiresAt = expiresAt;
            if (Object.keys(changes).length > 0)
              write.mutate({ method: 'PATCH', path, body: { expectedRevision: access.revision, ...changes }, touches });
            setEditing(false);
          }}
        >
          <div className="qln-form__fields">
            <TextField label={t('linkTitle')} name="title" defaultValue={access.title ?? ''} />
            <TextField label={t('linkExpires')} name="expiresAt" type="date" defaultValue={access.expiresAt?.slice(0, 10) ?? ''} />
          </div>
          <div className="qln-form__actions">
            <Button variant="primary" small type="submit">
              {t('save')}
            </Button>
          </div>
        </form>
      )}
      <ErrorNotice error={write.error} />
    </ListRow>
  );
}

// The link's short link: made on request, copied, revoked.
function ShortLink({ access }: { access: Access }) {
  const t = useT();
  const shortLinks = useRead(reads.shortLinks(access.libraryId));
  const write = useWrite(contracts.shortLink);
  const allowed = useGate(paths.library(access.libraryId));
  const open = (shortLinks.data ?? []).find((s) => s.accessId === access.accessId && s.status === 'active');
  const touches = [api.shortLinks(access.libraryId)];
  if (access.state === 'revoked') return null;
  const path = api.shortLink(access.libraryId, access.accessId);
  return open ? (
    <>
      <a className="qln-break" href={open.url} target="_blank" rel="noreferrer">
        {open.url}
      </a>
      <Button small variant="quiet" {...allowed('POST', `${path}/revoke`)} onClick={() => write.mutate({ method: 'POST', path: `${path}/revoke`, body: {}, touches })}>
        {t('revokeShortLink')}
      </Button>
      <ErrorNotice error={write.error} />
    </>
  ) : (
    <>
      <Button small variant="quiet" {...allowed('POST', path)} onClick={() => write.mutate({ method: 'POST', path, body: {}, touches })}>
        {t('shortLink')}
      </Button>
      <ErrorNotice error={write.error} />
    </>
  );
}
