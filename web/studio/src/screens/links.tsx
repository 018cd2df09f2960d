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
import { dateOf, ErrorNotice, Field, itemsOf, Loaded, queuedActions, useDesktop, useGate, useKit, useRead, useReads, useT, useWrite } from './kit';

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
    <main className="qln-screen">
      <h1>{t('links')}</h1>
      <p>
        {t('linksLead')}
      </p>
      <Loaded read={libraries}>
        {() => (
          <table className="qln-table">
            {owned.map((library, i) => (
              <tbody key={library.id} data-library={library.id}>
                {isLocal(lists[i].error) ? null : lists[i].error ? (
                  <tr>
                    <td colSpan={5}>
                      {library.title}: <Loaded read={lists[i]}>{() => null}</Loaded>
                    </td>
                  </tr>
                ) : (
                  itemsOf(lists[i].data).map((access) => (
                    <LinkRow
                      key={access.accessId}
                      access={access}
                      opens={library.title}
                      forWhom={access.recipientIds.map((id) => names.get(id) ?? id).join(', ')}
                    />
                  ))
                )}
              </tbody>
            ))}
          </table>
        )}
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
    <tr data-access={access.accessId} data-state={access.state}>
      <td>
        {access.title ?? t('untitledLink')}
        {waiting.map((action) => (
          <span key={action} className="qln-badge qln-queued" data-queued={action}>
            {t('queuedAction', { action: Object.prototype.hasOwnProperty.call(actionWords, action) ? t(actionWords[action]) : action })}
          </span>
        ))}
      </td>
      <td>{opens}</td>
      <td>{forWhom || '—'}</td>
      <td>
        {t('linkUntil', { state: access.state, date: dateOf(access.expiresAt, locale) })}
      </td>
      <td>
        <button type="button" disabled={!address} onClick={() => address && void navigator.clipboard?.writeText(address)}>
          {t('copy')}
        </button>
        <button type="button" disabled={revoked} onClick={() => setEditing(!editing)}>
          {t('edit')}
        </button>
        <button
          type="button"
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
        </button>
        <button type="button" disabled={revoked} onClick={() => write.mutate({ method: 'POST', path: `${credential}/revoke`, body: {}, touches })}>
          {t('revoke')}
        </button>
        <button
          type="button"
          {...(revoked ? { disabled: true } : allowed('POST', `${credential}/code`))}
          onClick={() => write.mutate({ method: 'POST', path: `${credential}/code`, body: { enabled: access.accessCode === null }, touches })}
        >
          {access.accessCode === null ? t('addAccessCode') : t('removeAccessCode')}
        </button>
        <ShortLink access={access} />
        {editing && (
          <form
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
            <Field label={t('linkTitle')}>
              <input name="title" defaultValue={access.title ?? ''} />
            </Field>
            <Field label={t('linkExpires')}>
              <input name="expiresAt" type="date" defaultValue={access.expiresAt?.slice(0, 10) ?? ''} />
            </Field>
            <button type="submit">{t('save')}</button>
          </form>
        )}
        <ErrorNotice error={write.error} />
      </td>
    </tr>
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
    <span>
      <a href={open.url} target="_blank" rel="noreferrer">
        {open.url}
      </a>
      <button type="button" {...allowed('POST', `${path}/revoke`)} onClick={() => write.mutate({ method: 'POST', path: `${path}/revoke`, body: {}, touches })}>
        {t('revokeShortLink')}
      </button>
      <ErrorNotice error={write.error} />
    </span>
  ) : (
    <span>
      <button type="button" {...allowed('POST', path)} onClick={() => write.mutate({ method: 'POST', path, body: {}, touches })}>
        {t('shortLink')}
      </button>
      <ErrorNotice error={write.error} />
    </span>
  );
}
