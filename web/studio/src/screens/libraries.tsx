// "/libraries": the studio's libraries with their photo counts and the
// storage used; "New library"; archived ones on request.
import { useState } from 'react';
import { Link } from 'react-router-dom';
import { elementContext, MarkBadge } from '../app/marks';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { reads } from '../reads';
import { TextForm } from './common';
import { ErrorNotice, Field, itemsOf, Loaded, useRead, useT, useWrite } from './kit';

export function size(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
}

export function Libraries() {
  const t = useT();
  const [archived, setArchived] = useState(false);
  const libraries = useRead(reads.libraries(archived));
  const storage = useRead(reads.storage());
  const create = useWrite(contracts.library);
  return (
    <main>
      <h1>{t('libraries')}</h1>
      {storage.data && <p className="qln-lead">{t('storageUsed', { used: size(storage.data.usedBytes), limit: size(storage.data.limitBytes) })}</p>}
      <TextForm
        name="library-title"
        field={t('newLibraryTitle')}
        action={t('newLibrary')}
        submit={(title) => create.mutate({ method: 'POST', path: paths.libraries, body: { title } })}
      />
      <ErrorNotice error={create.error} />
      <Field label={t('showArchived')} inline>
        <input type="checkbox" checked={archived} onChange={(e) => setArchived(e.target.checked)} />
      </Field>
      <Loaded read={libraries}>
        {(data) => {
          const items = itemsOf(data);
          return items.length === 0 ? (
            <p>{t('noLibraries')}</p>
          ) : (
            <ul className="qln-list">
              {items.map((library) => (
                <li key={library.id} {...elementContext(paths.library(library.id))}>
                  <Link to={`/libraries/${library.id}`}>{library.title}</Link> <span>{t('photoCount', { count: library.mediaCount })}</span>{' '}
                  <MarkBadge path={paths.library(library.id)} />
                </li>
              ))}
            </ul>
          );
        }}
      </Loaded>
    </main>
  );
}
