// Licences: the licence texts of the studio, one of them the main licence
// (what everything carries unless it names another), and which libraries
// carry a licence. Albums and galleries choose theirs in their settings.
import { useState, type FormEvent } from 'react';
import { Link, useParams } from 'react-router-dom';
import { contracts, type License } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { ErrorNotice, Field, itemsOf, Loaded, useRead, useT, useWrite } from './kit';

const touchesOf = (id?: string) => [api.licenses, ...(id ? [api.license(id)] : [])];

export function LicensesScreen() {
  const { licenseId } = useParams();
  return licenseId ? <LicensePage id={licenseId} /> : <LicenseList />;
}

function LicenseList() {
  const t = useT();
  const [archived, setArchived] = useState(false);
  const list = useRead(reads.licenses(archived ? 'archived' : 'active'));
  const create = useWrite(contracts.license);
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget);
    const title = String(form.get('title') ?? '').trim();
    if (title === '') return;
    create.mutate({ method: 'POST', path: api.licenses, body: { title, body: String(form.get('body') ?? '') }, touches: touchesOf() });
    event.currentTarget.reset();
  };
  return (
    <main className="qln-screen">
      <h1>{t('licenses')}</h1>
      <Field label={t('archivedLicences')} inline>
        <input type="checkbox" checked={archived} onChange={(e) => setArchived(e.target.checked)} />
      </Field>
      <Loaded read={list}>
        {(items) => (
          <ul className="qln-list">
            {items.map((license) => (
              <li key={license.id}>
                <Link to={`/licenses/${license.id}`}>{license.title}</Link>{' '}
                {license.isMain && <span className="qln-badge">{t('mainLicence')}</span>}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <form onSubmit={submit} className="qln-form">
        <Field label={t('licenceTitle')}>
          <input name="title" required />
        </Field>
        <Field label={t('licenceText')}>
          <textarea name="body" />
        </Field>
        <button type="submit" disabled={create.isPending}>
          {t('newLicence')}
        </button>
      </form>
      <ErrorNotice error={create.error} />
    </main>
  );
}

function LicensePage({ id }: { id: string }) {
  const t = useT();
  const all = useRead(reads.licenses('all'));
  const write = useWrite(contracts.license);
  return (
    <main className="qln-screen">
      <p>
        <Link to="/licenses">{t('licenses')}</Link>
      </p>
      <Loaded read={all}>
        {(items) => {
          const license = items.find((l) => l.id === id);
          if (!license) return <p>{t('noSuchLicence')}</p>;
          return (
            <>
              <h1>{license.title}</h1>
              <LicenseForm license={license} onSave={(changes) =>
                write.mutate({ method: 'PATCH', path: api.license(id), body: { expectedRevision: license.revision, ...changes }, touches: touchesOf(id) })
              } />
              <p>
                <button
                  type="button"
                  disabled={license.isMain || license.status !== 'active'}
                  onClick={() => write.mutate({ method: 'PUT', path: api.mainLicense(id), body: {}, touches: touchesOf(id) })}
                >
                  {t('makeMain')}
                </button>{' '}
                <button
                  type="button"
                  disabled={license.isMain}
                  onClick={() =>
                    write.mutate({
                      method: 'PATCH',
                      path: api.license(id),
                      body: { expectedRevision: license.revision, status: license.status === 'active' ? 'archived' : 'active' },
                      touches: touchesOf(id),
                    })
                  }
                >
                  {license.status === 'active' ? t('archive') : t('bringBack')}
                </button>
              </p>
              <ErrorNotice error={write.error} />
              <Assignment license={license} />
            </>
          );
        }}
      </Loaded>
    </main>
  );
}

function LicenseForm({ license, onSave }: { license: License; onSave: (changes: Record<string, string>) => void }) {
  const t = useT();
  return (
    <form
      className="qln-form"
      onSubmit={(event) => {
        event.preventDefault();
        const form = new FormData(event.currentTarget);
        const changes: Record<string, string> = {};
        for (const name of ['title', 'body'] as const) {
          const value = String(form.get(name) ?? '');
          if (value !== license[name]) changes[name] = value;
        }
        if (Object.keys(changes).length > 0) onSave(changes);
      }}
    >
      <Field label={t('licenceTitle')}>
        <input name="title" defaultValue={license.title} />
      </Field>
      <Field label={t('licenceText')}>
        <textarea name="body" defaultValue={license.body} />
      </Field>
      <button type="submit">{t('save')}</button>
    </form>
  );
}

// The libraries and the licence each carries; "Assign" gives one this licence.
function Assignment({ license }: { license: License }) {
  const t = useT();
  const libraries = useRead(reads.libraries());
  return (
    <section>
      <h2>{t('libraries')}</h2>
      <Loaded read={libraries}>
        {(data) => (
          <ul className="qln-list">
            {itemsOf(data).map((library) => (
              <LibraryLicense key={library.id} libraryId={library.id} title={library.title} license={license} />
            ))}
          </ul>
        )}
      </Loaded>
    </section>
  );
}

function LibraryLicense({ libraryId, title, license }: { libraryId: string; title: string; license: License }) {
  const t = useT();
  const path = api.setting('license', libraryId);
  const choice = useRead(reads.setting('license', libraryId));
  const write = useWrite(contracts.licenseChoice);
  const carries = choice.data !== undefined && (choice.data.licenseId === license.id || (choice.data.licenseId === null && license.isMain));
  return (
    <li>
      {title}{' '}
      {carries ? (
        <span className="qln-badge">{t('carriesIt')}</span>
      ) : (
        <button
          type="button"
          disabled={choice.data === undefined || license.status !== 'active'}
          onClick={() =>
            choice.data &&
            write.mutate({ method: 'PUT', path, body: { expectedRevision: choice.data.revision, licenseId: license.id }, touches: [path] })
          }
        >
          {t('assign')}
        </button>
      )}
      <ErrorNotice error={choice.error ?? write.error} />
    </li>
  );
}
