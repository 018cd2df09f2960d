// Licences: the licence texts of the studio, one of them the main licence
// (what everything carries unless it names another), and which libraries
// carry a licence. Albums and galleries choose theirs in their settings.
import { useState, type FormEvent } from 'react';
import { Link, useParams } from 'react-router-dom';
import { contracts, type License } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { Badge, Button, Card, Empty, ListRow, PageHeader } from '../ui';
import { Checkbox, TextArea, TextField } from '../controls';
import { Trail } from './common';
import { ErrorNotice, itemsOf, Loaded, useRead, useT, useWrite } from './kit';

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
    <main className="qln-page">
      <PageHeader title={t('licenses')} subtitle={t('licensesLead')} />
      <div className="qln-columns">
        <div className="qln-stack">
          <div className="qln-toolbar">
            <Checkbox label={t('archivedLicences')} checked={archived} onChange={(e) => setArchived(e.target.checked)} />
          </div>
          <Loaded read={list}>
            {(items) =>
              items.length === 0 ? (
                <Empty title={t('noLicences')} />
              ) : (
                <Card>
                  <ul className="qln-list">
                    {items.map((license) => (
                      <ListRow
                        key={license.id}
                        title={<Link to={`/licenses/${license.id}`}>{license.title}</Link>}
                        badges={license.isMain ? <Badge tone="info">{t('mainLicence')}</Badge> : undefined}
                      />
                    ))}
                  </ul>
                </Card>
              )
            }
          </Loaded>
        </div>
        <Card title={t('newLicence')}>
          <form onSubmit={submit} className="qln-form">
            <TextField label={t('licenceTitle')} name="title" required />
            <TextArea label={t('licenceText')} name="body" />
            <div className="qln-form__actions">
              <Button variant="primary" type="submit" disabled={create.isPending}>
                {t('newLicence')}
              </Button>
            </div>
          </form>
          <ErrorNotice error={create.error} />
        </Card>
      </div>
    </main>
  );
}

function LicensePage({ id }: { id: string }) {
  const t = useT();
  const all = useRead(reads.licenses('all'));
  const write = useWrite(contracts.license);
  const trail = (
    <Trail steps={[['/licenses', t('licenses')]]} />
  );
  return (
    <main className="qln-page">
      <Loaded read={all}>
        {(items) => {
          const license = items.find((l) => l.id === id);
          if (!license)
            return (
              <>
                <PageHeader trail={trail} title={t('licenses')} />
                <Empty title={t('noSuchLicence')} />
              </>
            );
          return (
            <>
              <PageHeader
                trail={trail}
                title={license.title}
                mark={license.isMain ? <Badge tone="info">{t('mainLicence')}</Badge> : license.status !== 'active' ? <Badge>{t('statusArchived')}</Badge> : undefined}
                actions={
                  <>
                    <Button
                      disabled={license.isMain || license.status !== 'active'}
                      onClick={() => write.mutate({ method: 'PUT', path: api.mainLicense(id), body: {}, touches: touchesOf(id) })}
                    >
                      {t('makeMain')}
                    </Button>
                    <Button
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
                    </Button>
                  </>
                }
              />
              <ErrorNotice error={write.error} />
              <div className="qln-columns">
                <Card title={t('licenceText')}>
                  <LicenseForm
                    license={license}
                    onSave={(changes) =>
                      write.mutate({ method: 'PATCH', path: api.license(id), body: { expectedRevision: license.revision, ...changes }, touches: touchesOf(id) })
                    }
                  />
                </Card>
                <Assignment license={license} />
              </div>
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
      <TextField label={t('licenceTitle')} name="title" defaultValue={license.title} />
      <TextArea label={t('licenceText')} name="body" defaultValue={license.body} />
      <div className="qln-form__actions">
        <Button variant="primary" type="submit">
          {t('save')}
        </Button>
      </div>
    </form>
  );
}

// The libraries and the licence each carries; "Assign" gives one this licence.
function Assignment({ license }: { license: License }) {
  const t = useT();
  const libraries = useRead(reads.libraries());
  return (
    <Card title={t('libraries')} lead={t('assignmentLead')}>
      <Loaded read={libraries}>
        {(data) =>
          itemsOf(data).length === 0 ? (
            <Empty title={t('noLibraries')} />
          ) : (
            <ul className="qln-list">
              {itemsOf(data).map((library) => (
                <LibraryLicense key={library.id} libraryId={library.id} title={library.title} license={license} />
              ))}
            </ul>
          )
        }
      </Loaded>
    </Card>
  );
}

function LibraryLicense({ libraryId, title, license }: { libraryId: string; title: string; license: License }) {
  const t = useT();
  const path = api.setting('license', libraryId);
  const choice = useRead(reads.setting('license', libraryId));
  const write = useWrite(contracts.licenseChoice);
  const carries = choice.data !== undefined && (choice.data.licenseId === license.id || (choice.data.licenseId === null && license.isMain));
  return (
    <ListRow
      title={title}
      badges={carries ? <Badge tone="success">{t('carriesIt')}</Badge> : undefined}
      actions={
        !carries && (
          <Button
            small
            disabled={choice.data === undefined || license.status !== 'active'}
            onClick={() =>
              choice.data &&
              write.mutate({ method: 'PUT', path, body: { expectedRevision: choice.data.revision, licenseId: license.id }, touches: [path] })
            }
          >
            {t('assign')}
          </Button>
        )
      }
    >
      <ErrorNotice error={choice.error ?? write.error} />
    </ListRow>
  );
}
