// One settings document as a form: a switch for each yes/no member, a number
// or text field for the others, each with its name in the page's language;
// members only the service sets ("revision", "has…") are not offered. Saving
// replaces the whole document (the service takes one PUT of it), with the
// revision the person saw.
import type { FormEvent } from 'react';
import type { z } from 'zod/mini';
import { contracts, type ContractName } from '../contracts';
import { paths, type ScopedSetting } from '../paths';
import { reads, type Read } from '../reads';
import type { PlainKey } from '../texts';
import { Button, Card } from '../ui';
import { FileField, Select, Switch, TextField } from '../controls';
import { ErrorNotice, Loaded, useGate, useRead, useT, useWrite } from './kit';

type Doc = Record<string, unknown> & { revision: number };

const serviceSets = ['id', 'revision', 'createdAt', 'updatedAt'];
export const isOffered = (name: string) => !serviceSets.includes(name) && !name.startsWith('has');
const isScalar = (value: unknown) => value === null || typeof value !== 'object';

// The name of each member a settings document offers.
export const fieldLabels: Record<string, PlainKey> = {
  enabled: 'fieldEnabled',
  text: 'fieldText',
  position: 'fieldPosition',
  opacity: 'fieldOpacity',
  visibility: 'fieldVisibility',
  askForName: 'fieldAskForName',
  askForEmail: 'fieldAskForEmail',
  rule: 'fieldRule',
  grouping: 'fieldGrouping',
  title: 'fieldTitle',
  description: 'fieldDescription',
  message: 'fieldMessage',
  studioName: 'fieldStudioName',
  email: 'fieldEmail',
  phone: 'fieldPhone',
  website: 'fieldWebsite',
  accentColor: 'fieldAccentColor',
  timezone: 'fieldTimezone',
  bookingEnabled: 'fieldBookingEnabled',
  feedUrl: 'fieldFeedUrl',
};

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

export function SettingsForm<C extends ContractName>({
  title,
  read,
  element,
}: {
  title: string;
  read: Read<C>;
  // The library, album or gallery the setting belongs to (its API path), if any.
  element?: string;
}) {
  const t = useT();
  const path = read.path;
  const doc = useRead(read);
  const write = useWrite(contracts[read.contract]);
  const allowed = useGate(element ?? path)('PUT', path);
  const label = (name: string) => (Object.prototype.hasOwnProperty.call(fieldLabels, name) ? t(fieldLabels[name]) : name);
  return (
    <Card title={title}>
      <Loaded read={doc}>
        {(loaded) => {
          const data = loaded as Doc;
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
          const offered = Object.entries(data).filter(([name, value]) => isOffered(name) && isScalar(value));
          return (
            <form className="qln-form" data-setting={path} onSubmit={submit} key={data.revision}>
              {offered
                .filter(([, value]) => typeof value === 'boolean')
                .map(([name, value]) => (
                  <Switch key={name} label={label(name)} name={name} defaultChecked={value === true} />
                ))}
              {offered
                .filter(([, value]) => typeof value !== 'boolean')
                .map(([name, value]) => (
                  <TextField key={name} label={label(name)} name={name} type={typeof value === 'number' ? 'number' : 'text'} defaultValue={value === null ? '' : String(value)} />
                ))}
              <div className="qln-form__actions">
                <Button type="submit" {...allowed}>
                  {t('save')}
                </Button>
              </div>
            </form>
          );
        }}
      </Loaded>
      <ErrorNotice error={write.error} />
    </Card>
  );
}

// An image the service keeps (logo, marks, preview image): its bytes are sent
// as they are. The service gives no read of the image itself; its document
// (`doc`) says whether one is set (`flag`).
export function ImageField({
  title,
  path,
  doc,
  flag,
  element,
}: {
  title: string;
  path: string;
  doc: Read;
  flag: string;
  // The library, album or gallery the image belongs to (its API path), if any.
  element?: string;
}) {
  const t = useT();
  const allowed = useGate(element ?? path)('PUT', path);
  const current = useRead(doc);
  const write = useWrite(contracts[doc.contract] as z.ZodMiniType);
  const set = (current.data as Record<string, unknown> | undefined)?.[flag];
  return (
    <Card title={title} lead={typeof set === 'boolean' ? <span data-image-set={String(set)}>{set ? t('imageSet') : t('noImage')}</span> : undefined}>
      <FileField
        label={t('imageFile', { title })}
        accept="image/jpeg,image/png,image/webp"
        {...allowed}
        onChange={async (event) => {
          const file = event.target.files?.[0];
          if (file) write.mutate({ method: 'PUT', path, bytes: { data: await file.arrayBuffer(), contentType: file.type }, touches: [doc.path] });
        }}
      />
      <ErrorNotice error={write.error} />
    </Card>
  );
}

// The settings one library, album or gallery may set for itself.
const scopedTitles: [ScopedSetting, PlainKey][] = [
  ['watermark', 'watermark'],
  ['download-identity', 'downloadIdentity'],
  ['comment-visibility', 'commentVisibility'],
  ['photo-grouping', 'photoGrouping'],
  ['og', 'linkPreview'],
  ['about-text', 'aboutText'],
  ['video-download', 'videoDownload'],
  ['update-notice', 'updateNotice'],
  ['download-thanks', 'downloadThanks'],
  ['tip-jar', 'tipJar'],
];

export function ScopeSettings({ libraryId, albumId, galleryId }: { libraryId: string; albumId?: string; galleryId?: string }) {
  const t = useT();
  const element = albumId === undefined ? paths.library(libraryId) : galleryId === undefined ? paths.album(libraryId, albumId) : paths.gallery(libraryId, albumId, galleryId);
  return (
    <div className="qln-settings">
      {scopedTitles
        .filter(([name]) => name !== 'tip-jar' || albumId === undefined)
        .map(([name, title]) => (
          <SettingsForm key={name} title={t(title)} read={reads.setting(name, libraryId, albumId, galleryId)} element={element} />
        ))}
      <ImageField
        title={t('watermarkMark')}
        path={`${reads.setting('watermark', libraryId, albumId, galleryId).path}/mark`}
        doc={reads.setting('watermark', libraryId, albumId, galleryId)}
        flag="hasMark"
        element={element}
      />
      <LicenseChoice read={reads.setting('license', libraryId, albumId, galleryId)} element={element} />
    </div>
  );
}

// The licence this library, album or gallery carries: one of the active ones, or the main one.
function LicenseChoice({ read, element }: { read: Read<'licenseChoice'>; element: string }) {
  const t = useT();
  const path = read.path;
  const choice = useRead(read);
  const licenses = useRead(reads.licenses());
  const write = useWrite(contracts.licenseChoice);
  const allowed = useGate(element)('PUT', path);
  return (
    <Card title={t('licence')}>
      <Loaded read={choice}>
        {(data) => (
          <Select
            label={t('licence')}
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
            <option value="">{t('theMainLicence')}</option>
            {(licenses.data ?? []).map((l) => (
              <option key={l.id} value={l.id}>
                {l.title}
              </option>
            ))}
          </Select>
        )}
      </Loaded>
      <ErrorNotice error={write.error} />
    </Card>
  );
}
