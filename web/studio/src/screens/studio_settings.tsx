// Studio settings: what recipients see (profile, branding and logo, social
// links, the studio's address, watermark, comment visibility, download
// identity, highlight rule, photo grouping, link previews, update notice,
// video download, translations) and, on this computer, the appearance and the
// language, which go to the program through the preferences bridge.
import { useState, type FormEvent } from 'react';
import { contracts } from '../contracts';
import { api, paths, type StudioSetting } from '../paths';
import { reads, type Read } from '../reads';
import { STORED_LOCALE, STORED_THEME, type Locale, type Theme } from '../start';
import type { PlainKey } from '../texts';
import { ErrorNotice, Field, Loaded, useKit, useRead, useT, useWrite } from './kit';
import { ImageField, SettingsForm } from './settings_form';

// A slug the service takes: a-z, 0-9 and "-", 1 to 40 characters, no "-" at an end.
export const isSlug = (slug: string) => /^[a-z0-9](?:[a-z0-9-]{0,38}[a-z0-9])?$/.test(slug);

// The address of this screen under the studio's new base, after its slug changed.
export const newBase = (slug: string) => `/s/${slug}/settings`;

// Tells the program a preference; the page stores it too. A new language reloads the page.
export async function setPreference(
  change: { theme: Theme } | { locale: Locale },
  post: typeof fetch = fetch,
  reload = () => window.location.reload(),
  storage: Pick<Storage, 'setItem'> = localStorage,
) {
  if ('theme' in change) storage.setItem(STORED_THEME, change.theme);
  else storage.setItem(STORED_LOCALE, change.locale);
  await post('/__desktop/preferences', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(change) }).catch(() => undefined);
  if ('locale' in change) reload();
}

const studioSettings: [StudioSetting, PlainKey][] = [
  ['watermark', 'watermark'],
  ['comment-visibility', 'commentVisibility'],
  ['download-identity', 'downloadIdentity'],
  ['highlight-rule', 'highlightRule'],
  ['photo-grouping', 'photoGrouping'],
  ['og', 'linkPreviews'],
  ['update-notice', 'updateNotice'],
  ['video-download', 'videoDownload'],
];

// The studio's images beside its settings: where each goes, the document that
// says whether one is set, and that document's flag.
const studioImages: [string, Read, string, PlainKey][] = [
  [api.watermarkMark, reads.studioSetting('watermark'), 'hasMark', 'watermarkMark'],
  [api.watermarkPreviewMark, reads.studioSetting('watermark'), 'hasPreviewMark', 'watermarkPreviewMark'],
  [api.linkPreviewImage, reads.studioSetting('og'), 'hasImage', 'linkPreviewImage'],
];

export function StudioSettingsScreen() {
  const t = useT();
  return (
    <main className="qln-screen">
      <h1>{t('studio')}</h1>
      <SettingsForm title={t('profile')} read={reads.profile()} />
      <SettingsForm title={t('branding')} read={reads.branding()} />
      <ImageField title={t('logo')} path={api.logo} doc={reads.branding()} flag="hasLogo" />
      <SocialLinks />
      <Address />
      {studioSettings.map(([name, title]) => (
        <SettingsForm key={name} title={t(title)} read={reads.studioSetting(name)} />
      ))}
      {studioImages.map(([path, doc, flag, title]) => (
        <ImageField key={path} title={t(title)} path={path} doc={doc} flag={flag} />
      ))}
      <Translations />
      <ThisComputer />
    </main>
  );
}

function SocialLinks() {
  const t = useT();
  const links = useRead(reads.socialLinks());
  const write = useWrite(contracts.socialLinks);
  return (
    <section className="qln-setting">
      <h3>{t('socialLinks')}</h3>
      <Loaded read={links}>
        {(doc) => (
          <form
            key={doc.revision}
            onSubmit={(event) => {
              event.preventDefault();
              const lines = String(new FormData(event.currentTarget).get('links') ?? '')
                .split('\n')
                .map((line) => line.trim())
                .filter((line) => line !== '');
              const next = lines.map((line) => {
                const [kind, ...url] = line.split(/\s+/);
                return { kind, url: url.join(' ') };
              });
              write.mutate({ method: 'PUT', path: api.socialLinks, body: { expectedRevision: doc.revision, links: next }, touches: [api.socialLinks] });
            }}
          >
            <Field label={t('socialLinksField')}>
              <textarea name="links" defaultValue={doc.links.map((l) => `${l.kind} ${l.url}`).join('\n')} />
            </Field>
            <button type="submit">{t('save')}</button>
          </form>
        )}
      </Loaded>
      <ErrorNotice error={write.error} />
    </section>
  );
}

// The studio's address; after a change the page moves to the new base.
function Address() {
  const t = useT();
  const address = useRead(reads.address());
  const write = useWrite(contracts.address);
  const [wrong, setWrong] = useState(false);
  const submit = (event: FormEvent<HTMLFormElement>, revision: number) => {
    event.preventDefault();
    const slug = String(new FormData(event.currentTarget).get('slug') ?? '').trim();
    setWrong(!isSlug(slug));
    if (!isSlug(slug)) return;
    write.mutate(
      { method: 'PUT', path: api.address, body: { expectedRevision: revision, slug }, touches: [api.address, paths.session, paths.memberships] },
      { onSuccess: (doc) => window.location.assign(newBase(doc.slug)) },
    );
  };
  return (
    <section className="qln-setting">
      <h3>{t('address')}</h3>
      <Loaded read={address}>
        {(doc) => (
          <form key={doc.revision} onSubmit={(event) => submit(event, doc.revision)}>
            <Field label={t('studioAddress')}>
              <input name="slug" defaultValue={doc.slug} maxLength={40} />
            </Field>
            <button type="submit">{t('save')}</button>
          </form>
        )}
      </Loaded>
      {wrong && <p role="alert">{t('slugRule')}</p>}
      <ErrorNotice error={write.error} />
    </section>
  );
}

// The studio's own texts in other languages.
function Translations() {
  const t = useT();
  const read = reads.translations('tenant', 'self');
  const path = read.path;
  const texts = useRead(read);
  const write = useWrite(contracts.translations);
  return (
    <section className="qln-setting">
      <h3>{t('translations')}</h3>
      <Loaded read={texts}>
        {(doc) => (
          <form
            onSubmit={(event) => {
              event.preventDefault();
              const form = new FormData(event.currentTarget);
              const entry = { locale: String(form.get('locale') ?? '').trim(), field: String(form.get('field') ?? '').trim(), value: String(form.get('value') ?? '') };
              if (!entry.locale || !entry.field) return;
              const kept = doc.translations.filter((x) => x.field === entry.field && x.locale !== entry.locale);
              write.mutate({ method: 'PUT', path, body: { fields: [entry.field], translations: [...kept, entry] }, touches: [path] });
            }}
          >
            <ul>
              {doc.translations.map((x) => (
                <li key={`${x.field}:${x.locale}`}>
                  {x.field} · {x.locale} · {x.value}
                </li>
              ))}
            </ul>
            <Field label={t('translationField')}>
              <input name="field" />
            </Field>
            <Field label={t('translationLanguage')}>
              <input name="locale" size={4} />
            </Field>
            <Field label={t('translationText')}>
              <input name="value" />
            </Field>
            <button type="submit">{t('save')}</button>
          </form>
        )}
      </Loaded>
      <ErrorNotice error={write.error} />
    </section>
  );
}

function ThisComputer() {
  const t = useT();
  const { locale } = useKit();
  const stored = localStorage.getItem(STORED_THEME);
  const theme: Theme = stored === 'light' || stored === 'dark' ? stored : 'system';
  return (
    <section className="qln-setting">
      <h2>{t('onThisComputer')}</h2>
      <Field label={t('appearance')}>
        <select defaultValue={theme} onChange={(e) => void setPreference({ theme: e.target.value as Theme })}>
          <option value="system">{t('themeSystem')}</option>
          <option value="light">{t('themeLight')}</option>
          <option value="dark">{t('themeDark')}</option>
        </select>
      </Field>
      <Field label={t('language')}>
        <select defaultValue={locale} onChange={(e) => void setPreference({ locale: e.target.value as Locale })}>
          <option value="en">English</option>
          <option value="pl">Polski</option>
        </select>
      </Field>
    </section>
  );
}
