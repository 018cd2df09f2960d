// The sections of a library beside its albums: Approvals and Selects (its
// built-in albums and the recipients' verdicts), Feedback, Recipient links
// (with new links and the queued marks), Activity and Settings with the access
// password, archiving and deleting.
import { type FormEvent } from 'react';
import { Link } from 'react-router-dom';
import { contracts, type Album, type Library } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import type { PlainKey } from '../texts';
import { Button, Card, Empty, ListRow } from '../ui';
import { Select, TextField } from '../controls';
import { dateOf, ErrorNotice, itemsOf, Loaded, More, useGate, useKit, usePaged, useRead, useT, useWrite } from './kit';
import { Confirm } from './common';
import { LinkRow, linkTouches } from './links';
import { ScopeSettings } from './settings_form';

export const librarySections = ['approvals', 'selects', 'feedback', 'links', 'activity', 'settings'] as const;
export type LibrarySection = (typeof librarySections)[number];

export const sectionTitles: Record<LibrarySection, PlainKey> = {
  approvals: 'approvals',
  selects: 'selects',
  feedback: 'feedback',
  links: 'recipientLinks',
  activity: 'activity',
  settings: 'settings',
};

// One section of the library (the Library screen shows "Albums" itself).
export function LibrarySectionView({ library, section }: { library: Library; section: LibrarySection }) {
  switch (section) {
    case 'approvals':
    case 'selects':
      return <BuiltIn library={library} kind={section} />;
    case 'feedback':
      return <Feedback libraryId={library.id} />;
    case 'links':
      return <RecipientLinks libraryId={library.id} />;
    case 'activity':
      return <Activity libraryId={library.id} />;
    case 'settings':
      return <LibrarySettings library={library} />;
  }
}

// A built-in album ("approvals" or "selects"): made on request; its galleries
// with the recipients' verdicts.
function BuiltIn({ library, kind }: { library: Library; kind: 'approvals' | 'selects' }) {
  const t = useT();
  const albums = useRead(reads.albums(library.id));
  const create = useWrite(contracts.album);
  const allowed = useGate(paths.library(library.id));
  const path = api.builtInAlbum(library.id, kind);
  return (
    <div className="qln-stack">
      <Loaded read={albums}>
        {(data) => {
          const album = itemsOf(data).find((a) => a.builtin === kind);
          if (!album)
            return (
              <Empty
                title={kind === 'approvals' ? t('noApprovals') : t('noSelects')}
                action={
                  <Button
                    variant="primary"
                    {...allowed('POST', path)}
                    onClick={() => create.mutate({ method: 'POST', path, body: {}, touches: [paths.albums(library.id), paths.library(library.id)] })}
                  >
                    {kind === 'approvals' ? t('addApprovalGallery') : t('addSelectsGallery')}
                  </Button>
                }
              />
            );
          return <BuiltInGalleries album={album} />;
        }}
      </Loaded>
      <ErrorNotice error={create.error} />
    </div>
  );
}

function BuiltInGalleries({ album }: { album: Album }) {
  const t = useT();
  const galleries = useRead(reads.galleries(album.libraryId, album.id));
  return (
    <Loaded read={galleries}>
      {(data) =>
        itemsOf(data).length === 0 ? (
          <Empty title={t('noGalleriesYet')} />
        ) : (
          <Card>
            <ul className="qln-list">
              {itemsOf(data).map((g) => (
                <ListRow
                  key={g.id}
                  title={<Link to={`/libraries/${g.libraryId}/albums/${g.albumId}/galleries/${g.id}`}>{g.title}</Link>}
                  meta={<Verdicts libraryId={g.libraryId} albumId={g.albumId} galleryId={g.id} />}
                />
              ))}
            </ul>
          </Card>
        )
      }
    </Loaded>
  );
}

function Verdicts({ libraryId, albumId, galleryId }: { libraryId: string; albumId: string; galleryId: string }) {
  const t = useT();
  const approvals = useRead(reads.approvals(libraryId, albumId, galleryId));
  return (
    <Loaded read={approvals}>
      {(items) => (
        <span>{t('verdicts', { approved: items.filter((a) => a.verdict === 'approved').length, other: items.filter((a) => a.verdict !== 'approved').length })}</span>
      )}
    </Loaded>
  );
}

// Comments and hearts of recipients, of a library, an album or a gallery.
export function Feedback({ libraryId, albumId, galleryId }: { libraryId: string; albumId?: string; galleryId?: string }) {
  const t = useT();
  const { locale } = useKit();
  const feedback = useRead(reads.feedback(libraryId, albumId, galleryId));
  return (
    <Loaded read={feedback}>
      {(page) =>
        page.items.length === 0 ? (
          <Empty title={t('noFeedback')} />
        ) : (
          <Card>
            <ul className="qln-list">
              {page.items.map((f) => (
                <ListRow
                  key={f.id}
                  data-kind={f.kind}
                  title={f.author}
                  meta={dateOf(f.createdAt, locale)}
                  badges={f.kind === 'like' ? <span className="qln-heart">{t('liked')}</span> : undefined}
                >
                  {f.kind !== 'like' && f.text && <span className="qln-list-row__text">{f.text}</span>}
                </ListRow>
              ))}
            </ul>
          </Card>
        )
      }
    </Loaded>
  );
}

// The library's links, with a new one; `albumId` keeps those that open that album.
export function RecipientLinks({ libraryId, albumId }: { libraryId: string; albumId?: string }) {
  const t = useT();
  const links = useRead(reads.accesses(libraryId));
  const recipients = useRead(reads.recipients());
  const names = new Map(itemsOf(recipients.data).map((r) => [r.id, r.displayName]));
  const opens = (grants: unknown) =>
    albumId === undefined || (Array.isArray(grants) && grants.some((g) => g && typeof g === 'object' && (g as { albumId?: unknown }).albumId === albumId));
  return (
    <div className="qln-stack">
      <Loaded read={links}>
        {(data) => {
          const shown = itemsOf(data).filter((a) => opens(a.grants));
          return shown.length === 0 ? (
            <Empty title={t('noLinks')} />
          ) : (
            <Card>
              <ul className="qln-list">
                {shown.map((access) => (
                  <LinkRow
                    key={access.accessId}
                    access={access}
                    opens={albumId ?? t('wholeLibrary')}
                    forWhom={access.recipientIds.map((id) => names.get(id) ?? id).join(', ')}
                  />
                ))}
              </ul>
            </Card>
          );
        }}
      </Loaded>
      <NewLink libraryId={libraryId} albumId={albumId} recipients={itemsOf(recipients.data)} />
    </div>
  );
}

// A new link: a title, who gets it, until when; what the last link allowed is offered again.
function NewLink({ libraryId, albumId, recipients }: { libraryId: string; albumId?: string; recipients: { id: string; displayName: string }[] }) {
  const t = useT();
  const lastUsed = useRead(reads.lastUsedLink());
  const create = useWrite(contracts.access);
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget);
    const until = String(form.get('expiresAt') ?? '');
    const recipientIds = form.getAll('recipientIds').map(String);
    create.mutate({
      method: 'POST',
      path: paths.accesses(libraryId),
      body: {
        title: String(form.get('title') ?? '').trim() || null,
        recipientIds,
        capabilities: lastUsed.data?.capabilities ?? ['view', 'download'],
        requiresIdentity: lastUsed.data?.requiresIdentity ?? false,
        expiresAt: until === '' ? null : new Date(until).toISOString(),
        ...(albumId !== undefined ? { grants: [{ type: 'album', albumId }] } : {}),
      },
      touches: linkTouches(libraryId),
    });
    event.currentTarget.reset();
  };
  return (
    <Card title={t('newLink')}>
      <form onSubmit={submit} className="qln-form">
        <div className="qln-form__fields">
          <TextField label={t('linkTitle')} name="title" />
          <Select label={t('linkRecipients')} name="recipientIds" multiple>
            {recipients.map((r) => (
              <option key={r.id} value={r.id}>
                {r.displayName}
              </option>
            ))}
          </Select>
          <TextField label={t('linkExpires')} name="expiresAt" type="date" />
        </div>
        <div className="qln-form__actions">
          <Button variant="primary" type="submit" disabled={create.isPending}>
            {t('createLink')}
          </Button>
        </div>
        <ErrorNotice error={create.error} />
      </form>
    </Card>
  );
}

function Activity({ libraryId }: { libraryId: string }) {
  const t = useT();
  const { locale } = useKit();
  const activity = usePaged(reads.libraryActivity(libraryId));
  return (
    <Loaded read={activity.first}>
      {() =>
        activity.items.length === 0 ? (
          <Empty title={t('nothingYet')} />
        ) : (
          <Card>
            <ul className="qln-list">
              {activity.items.map((a) => (
                <ListRow key={a.id} title={a.subject} meta={`${dateOf(a.createdAt, locale)} · ${a.actor} · ${a.kind}`} />
              ))}
            </ul>
            <More paged={activity} />
          </Card>
        )
      }
    </Loaded>
  );
}

// Settings, publishing a draft, the access password, archiving and deleting
// of a library or an album.
export function Keeping({ record, path, touches }: { record: Library | Album; path: string; touches: string[] }) {
  const t = useT();
  const allowed = useGate(path);
  const password = useWrite(contracts.password);
  const edit = useWrite('libraryId' in record ? contracts.album : contracts.library);
  const policy = `${path}/password-policy`;
  const archived = record.status === 'archived';
  return (
    <>
      <Card title={t('accessPassword')} lead={record.password.enabled ? t('passwordOn') : t('passwordOff')}>
        <form
          className="qln-form"
          onSubmit={(event) => {
            event.preventDefault();
            const value = String(new FormData(event.currentTarget).get('password') ?? '');
            if (value.length >= 4)
              password.mutate({ method: 'PUT', path: policy, body: { expectedRevision: record.password.revision, password: value }, touches });
            event.currentTarget.reset();
          }}
        >
          <div className="qln-form__fields">
            <TextField label={t('newPassword')} name="password" type="password" minLength={4} />
          </div>
          <div className="qln-form__actions">
            <Button type="submit" {...allowed('PUT', policy)}>
              {t('setPassword')}
            </Button>
            {record.password.enabled && (
              <Button
                variant="quiet"
                {...allowed('DELETE', policy)}
                onClick={() => password.mutate({ method: 'DELETE', path: policy, body: { expectedRevision: record.password.revision }, touches })}
              >
                {t('removePassword')}
              </Button>
            )}
          </div>
        </form>
        <ErrorNotice error={password.error} />
      </Card>
      <Card title={t('keeping')}>
        <div className="qln-form__actions">
          {record.status === 'draft' && (
            <Button
              variant="primary"
              onClick={() => edit.mutate({ method: 'PATCH', path, body: { expectedRevision: record.revision, status: 'published' }, touches })}
            >
              {t('publish')}
            </Button>
          )}
          <Button
            onClick={() =>
              edit.mutate({ method: 'PATCH', path, body: { expectedRevision: record.revision, status: archived ? 'draft' : 'archived' }, touches })
            }
          >
            {archived ? t('bringBack') : t('archive')}
          </Button>
          <Confirm
            label={t('delete')}
            question={t('deleteForGood')}
            run={() => edit.mutate({ method: 'DELETE', path, body: { expectedRevision: record.revision }, touches })}
          />
        </div>
        <ErrorNotice error={edit.error} />
      </Card>
    </>
  );
}

function LibrarySettings({ library }: { library: Library }) {
  return (
    <div className="qln-stack">
      <Keeping record={library} path={paths.library(library.id)} touches={[paths.libraries, paths.library(library.id)]} />
      <ScopeSettings libraryId={library.id} />
    </div>
  );
}
