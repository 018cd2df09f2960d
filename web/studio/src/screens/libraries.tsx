// "/libraries": the studio's libraries with their photo counts and the
// storage used; "New library"; archived ones on request.
import { useState } from 'react';
import { Link } from 'react-router-dom';
import { extend } from '../app/i18n';
import { elementContext, MarkBadge } from '../app/marks';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { itemsOf, ReadState, t, TextForm, useRead, useWrite, WriteError } from './common';

extend({
  en: {
    newLibrary: 'New library',
    showArchived: 'Show archived libraries',
    storageUsed: '{used} of {limit} used',
    noLibraries: 'No libraries yet.',
  },
  pl: {
    newLibrary: 'Nowa biblioteka',
    showArchived: 'Pokaż zarchiwizowane biblioteki',
    storageUsed: 'Wykorzystano {used} z {limit}',
    noLibraries: 'Nie ma jeszcze bibliotek.',
  },
});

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
  const [archived, setArchived] = useState(false);
  const libraries = useRead(contracts.libraries, archived ? paths.librariesWithArchived : paths.libraries);
  const storage = useRead(contracts.storage, paths.storage);
  const create = useWrite(contracts.library);
  const items = itemsOf(libraries.data);
  return (
    <main>
      <h1>{t('libraries')}</h1>
      {storage.data && <p className="qln-lead">{t('storageUsed', { used: size(storage.data.usedBytes), limit: size(storage.data.limitBytes) })}</p>}
      <TextForm
        name="library-title"
        label={t('newLibrary')}
        submit={(title) => create.mutate({ method: 'POST', path: paths.libraries, body: { title } })}
      />
      <WriteError error={create.error} />
      <label>
        <input type="checkbox" checked={archived} onChange={(e) => setArchived(e.target.checked)} /> {t('showArchived')}
      </label>
      <ReadState read={libraries} />
      {libraries.data && items.length === 0 && <p>{t('noLibraries')}</p>}
      <ul className="qln-list">
        {items.map((library) => (
          <li key={library.id} onContextMenu={elementContext(paths.library(library.id))}>
            <Link to={`/libraries/${library.id}`}>{library.title}</Link> <span>{t('photoCount', { count: library.mediaCount })}</span>{' '}
            <MarkBadge path={paths.library(library.id)} />
          </li>
        ))}
      </ul>
    </main>
  );
}
