// One settings document as a form: a switch for each yes/no member, a number
// or text field for the others; members only the service sets ("revision",
// "has…") are not offered. Saving replaces the whole document (the service
// takes one PUT of it), with the revision the person saw.
import type { FormEvent } from 'react';
import type { z } from 'zod';
import { contracts, type ContractName } from '../contracts';
import { api, paths, type ScopedSetting } from '../paths';
import { ErrorNotice, Loaded, useGate, useRead, useSay, useWrite } from './kit';

type Doc = Record<string, unknown> & { revision: number };

const serviceSets = ['id', 'revision', 'createdAt', 'updatedAt'];
export const isOffered = (name: string) => !serviceSets.includes(name) && !name.startsWith('has');
const isScalar = (value: unknown) => value === null || typeof value !== 'object';

// The document to save: every member the person may set, as the form leaves
// it (blank text: null; members the form does not show, such as lists, as
// they were), or null when nothing differs from the document.
export function documentToSave(doc: Record<string, unknown>, form: Record<string, string | boolean>): Record<string, unknown> | null {
  const out: Record<string, unknown> = {};
  let changed = false;
  for (const [name, seen] of Object.entries(doc)) {
    if (!isOffered(name)) continue;
    let value = seen;
    if (name in form && isScalar(seen)) {
      const raw = form[name];
      if (typeof seen === 'boolean') value = raw === true;
      else if (typeof seen === 'number') value = Number.isFinite(Number(raw)) && String(raw).trim() !== '' ? Number(raw) : seen;
      else value = typeof raw === 'string' && raw.trim() !== '' ? raw.trim() : null;
    }
    if (value !== seen) changed = true;
    out[name] = value;
  }
  return changed ? out : null;
}

export function SettingsForm<T extends z.ZodType<Doc>>({
  title,
  schema,
  path,
  element,
}: {
  title: string;
  schema: T;
  path: string;
  // The library, album or gallery the setting belongs to (its API path), if any.
  element?: string;
}) {
  const say = useSay();
  const doc = useRead(schema, path);
  const write = useWrite(schema);
  const allowed = useGate(element ?? path)('PUT', path);
  return (
    <section className="qln-setting" data-setting={path}>
      <h3>{title}</h3>
      <Loaded read={doc}>
        {(data) => {
          const submit = (event: FormEvent<HTMLFormElement>) => {
            event.preventDefault();
            const form: Record<string, string | boolean> = {};
            for (const input of Array.from(event.currentTarget.elements) as HTMLInputElement[]) {
              if (!input.name) continue;
              form[input.name] = input.type === 'checkbox' ? input.checked : input.value;
            }
            const document = documentToSave(data, form);
            if (document) write.mutate({ method: 'PUT', path, body: { expectedRevision: data.revision, ...document }, touches: [path] });
          };
          return (
            <form onSubmit={submit} key={data.revision}>
              {Object.entries(data)
                .filter(([name, value]) => isOffered(name) && isScalar(value))
                .map(([name, value]) => (
                  <label key={name}>
                    {name}{' '}
                    {typeof value === 'boolean' ? (
                      <input type="checkbox" name={name} defaultChecked={value} />
                    ) : (
                      <input name={name} type={typeof value === 'number' ? 'number' : 'text'} defaultValue={value === null ? '' : String(value)} />
                    )}
                  </label>
                ))}
              <button type="submit" {...allowed}>
                {say({ en: 'Save', pl: 'Zapisz' })}
              </button>
            </form>
          );
        }}
      </Loaded>
      <ErrorNotice error={write.error} />
    </section>
  );
}

// An image the service keeps (logo, marks, preview image): its bytes are sent
// as they are. The service gives no read of the image itself; its document
// says whether one is set (`flag`).
export function ImageField<T extends z.ZodType>({
  title,
  path,
  schema,
  doc,
  flag,
  element,
}: {
  title: string;
  path: string;
  schema: T;
  doc: string;
  flag: string;
  // The library, album or gallery the image belongs to (its API path), if any.
  element?: string;
}) {
  const say = useSay();
  const allowed = useGate(element ?? path)('PUT', path);
  const current = useRead(schema, doc);
  const write = useWrite(schema);
  const set = (current.data as Record<string, unknown> | undefined)?.[flag];
  return (
    <section className="qln-setting">
      <h3>{title}</h3>
      {typeof set === 'boolean' && (
        <p data-image-set={String(set)}>{set ? say({ en: 'An image is set.', pl: 'Obraz jest ustawiony.' }) : say({ en: 'No image yet.', pl: 'Brak obrazu.' })}</p>
      )}
      <input
        type="file"
        accept="image/jpeg,image/png,image/webp"
        {...allowed}
        onChange={async (event) => {
          const file = event.target.files?.[0];
          if (file) write.mutate({ method: 'PUT', path, bytes: { data: await file.arrayBuffer(), contentType: file.type }, touches: [doc] });
        }}
      />
      <ErrorNotice error={write.error} />
    </section>
  );
}

// The settings one library, album or gallery may set for itself.
const scopedTitles: [ScopedSetting, ContractName, { en: string; pl: string }][] = [
  ['watermark', 'watermark', { en: 'Watermark', pl: 'Znak wodny' }],
  ['download-identity', 'downloadIdentity', { en: 'Download identity', pl: 'Dane przy pobieraniu' }],
  ['comment-visibility', 'commentVisibility', { en: 'Comment visibility', pl: 'Widoczność komentarzy' }],
  ['photo-grouping', 'photoGrouping', { en: 'Photo grouping', pl: 'Grupowanie zdjęć' }],
  ['og', 'linkPreview', { en: 'Link preview', pl: 'Podgląd linku' }],
  ['about-text', 'aboutText', { en: 'About text', pl: 'Tekst „O nas”' }],
  ['video-download', 'videoDownload', { en: 'Video download', pl: 'Pobieranie filmów' }],
  ['update-notice', 'updateNotice', { en: 'Update notice', pl: 'Powiadomienie o zmianach' }],
  ['download-thanks', 'switchable', { en: 'Download thanks', pl: 'Podziękowanie za pobranie' }],
  ['tip-jar', 'switchable', { en: 'Tip jar', pl: 'Napiwki' }],
];

export function ScopeSettings({ libraryId, albumId, galleryId }: { libraryId: string; albumId?: string; galleryId?: string }) {
  const say = useSay();
  const element = albumId === undefined ? paths.library(libraryId) : galleryId === undefined ? paths.album(libraryId, albumId) : paths.gallery(libraryId, albumId, galleryId);
  return (
    <div className="qln-settings">
      {scopedTitles
        .filter(([name]) => name !== 'tip-jar' || albumId === undefined)
        .map(([name, contract, title]) => (
          <SettingsForm
            key={name}
            title={say(title)}
            schema={contracts[contract] as unknown as z.ZodType<Doc>}
            path={api.setting(name, libraryId, albumId, galleryId)}
            element={element}
          />
        ))}
      <ImageField
        title={say({ en: 'Watermark mark', pl: 'Znak na zdjęciach' })}
        path={`${api.setting('watermark', libraryId, albumId, galleryId)}/mark`}
        schema={contracts.watermark}
        doc={api.setting('watermark', libraryId, albumId, galleryId)}
        flag="hasMark"
        element={element}
      />
      <LicenseChoice path={api.setting('license', libraryId, albumId, galleryId)} element={element} />
    </div>
  );
}

// The licence this library, album or gallery carries: one of the active ones, or the main one.
function LicenseChoice({ path, element }: { path: string; element: string }) {
  const say = useSay();
  const choice = useRead(contracts.licenseChoice, path);
  const licenses = useRead(contracts.licenses, api.licenses);
  const write = useWrite(contracts.licenseChoice);
  const allowed = useGate(element)('PUT', path);
  return (
    <section className="qln-setting">
      <h3>{say({ en: 'Licence', pl: 'Licencja' })}</h3>
      <Loaded read={choice}>
        {(data) => (
          <select
            value={data.licenseId ?? ''}
            {...allowed}
            onChange={(e) =>
              write.mutate({
                method: 'PUT',
                path,
                body: { expectedRevision: data.revision, licenseId: e.target.value === '' ? null : e.target.value },
                touches: [path],
              })
            }
          >
            <option value="">{say({ en: 'The main licence', pl: 'Licencja główna' })}</option>
            {(licenses.data ?? []).map((l) => (
              <option key={l.id} value={l.id}>
                {l.title}
              </option>
            ))}
          </select>
        )}
      </Loaded>
      <ErrorNotice error={write.error} />
    </section>
  );
}
