// "/libraries": the studio's libraries with their photo counts and the
// storage used; "New library"; archived ones on request.
import { useState } from 'react';
import { elementContext, MarkBadge } from '../app/mark_badge';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { reads } from '../reads';
import { Empty, PageHeader } from '../ui';
import { Checkbox, Meter } from '../controls';
import { share, size, TextForm } from './common';
import { ErrorNotice, itemsOf, Loaded, useRead, useT, useWrite } from './kit';
import { RecordStatus } from './status';
import { coverOf, ItemCard } from './tiles';

export function Libraries() {
  const t = useT();
  const [archived, setArchived] = useState(false);
  const libraries = useRead(reads.libraries(archived));
  const storage = useRead(reads.storage());
  const create = useWrite(contracts.library);
  const used = storage.data ? t('storageUsed', { used: size(storage.data.usedBytes), limit: size(storage.data.limitBytes) }) : null;
  return (
    <main className="qln-page">
      <PageHeader
        title={t('libraries')}
        subtitle={t('librariesLead')}
        actions={
          storage.data &&
          used && (
            <div className="qln-page-header__meter">
              <Meter label={t('storageBar')} used={used} share={share(storage.data.usedBytes, storage.data.limitBytes)} words={<span>{used}</span>} />
            </div>
          )
        }
      />
      <div className="qln-toolbar">
        <TextForm
          name="library-title"
          field={t('newLibraryTitle')}
          action={t('newLibrary')}
          submit={(title) => create.mutate({ method: 'POST', path: paths.libraries, body: { title } })}
        />
        <Checkbox label={t('showArchived')} checked={archived} onChange={(e) => setArchived(e.target.checked)} />
      </div>
      <ErrorNotice error={create.error} />
      <Loaded read={libraries}>
        {(data) => {
          const items = itemsOf(data);
          return items.length === 0 ? (
            <Empty title={t('noLibraries')} text={t('noLibrariesLead')} />
          ) : (
            <ul className="qln-cards" aria-label={t('libraries')}>
              {items.map((library) => (
                <ItemCard
                  key={library.id}
                  {...elementContext(paths.library(library.id))}
                  to={`/libraries/${library.id}`}
                  title={library.title}
                  cover={coverOf(library.id, library)}
                  meta={`${t('albumCount', { count: library.albumCount })} · ${t('photoCount', { count: library.mediaCount })}`}
                  footer={
                    <>
                      <MarkBadge path={paths.library(library.id)} />
                      <RecordStatus word={library.status} />
                    </>
                  }
                />
              ))}
            </ul>
          );
        }}
      </Loaded>
    </main>
  );
}
