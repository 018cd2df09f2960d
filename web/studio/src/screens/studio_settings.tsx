// Studio settings: what recipients see (profile, branding and logo, social
// links, the studio's address, watermark, comment visibility, download
// identity, highlight rule, photo grouping, link previews, update notice,
// video download, translations) and, on this computer, the appearance and the
// language, which go to the program through the preferences bridge.
import { useState, type FormEvent } from 'react';
import { contracts } from '../contracts';
import { api, paths, type StudioSetting } from '../paths';
import { reads, type Read } from '../reads';
import { applyTheme, STORED_LOCALE, STORED_THEME, type Locale, type Theme } from '../start';
import type { PlainKey } from '../texts';
import { Button, Card, ListRow, Notice, PageHeader } from '../ui';
import { Select, TextArea, TextField } from '../controls';
import { ErrorNotice, Loaded, useKit, useRead, useT, useWrite } from './kit';
import { ImageField, SettingsForm } from './settings_form';

// A slug the service takes: a-z, 0-9 and "-", 1 to 40 characters, no "-" at an end.
export const isSlug = (slug: string) => /^[a-z0-9](?:[a-z0-9-]{0,38}[a-z0-9])?$/.test(slug);

// The address of this screen under the studio's new base, after its slug changed.
export const newBase = (slug: string) => `/s/${slug}/settings`;

// Tells the program a preference; the page stores it too. A new theme shows
// at once; a new language reloads the page.
export async function setPreference(
  change: { theme: Theme } | { locale: Locale },
  post: typeof fetch = fetch,
  reload = () => window.location.reload(),
  storage: Pick<Storage, 'setItem'> = localStorage,
  apply: (theme: Theme) => void = applyTheme,
) {
  if ('theme' in change) {
    storage.setItem(STORED_THEME, change.theme);
    apply(change.theme);
  } else storage.setItem(STORED_LOCALE, change.locale);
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
    <main className="qln-page">
      <PageHeader title={t('studio')} subtitle={t('studioLead')} />
      <div className="qln-settings">
        <ThisComputer />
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
      </div>
    </main>
  );
}

function SocialLinks() {
  const t = useT();
  const links = useRead(reads.socialLinks());
  const write = useWrite(contracts.socialLinks);
  return (
    <Card title={t('socialLinks')}>
      <Loaded read={links}>
        {(doc) => (
          <form
            className="qln-form"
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
            <TextArea label={t('socialLinksField')} name="links" defaultValue={doc.links.map((l) => `${l.kind} ${l.url}`).join('\n')} />
            <div className="qln-form__actions">
              <Button type="submit">{t('save')}</Button>
            </div>
          </form>
        )}
      </Loaded>
      <ErrorNotice error={write.error} />
    </Card>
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
    <Card title={t('address')}>
      <Loaded read={address}>
        {(doc) => (
          <form className="qln-form" key={doc.revision} onSubmit={(event) => submit(event, doc.revision)}>
            <TextField label={t('studioAddress')} name="slug" defaultValue={doc.slug} maxLength={40} />
            <div className="qln-form__actions">
              <Button type="submit">{t('save')}</Button>
            </div>
          </form>
        )}
      </Loaded>
      {wrong && <Notice tone="error">{t('slugRule')}</Notice>}
      <ErrorNotice error={write.error} />
    </Card>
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
    <Card title={t('translations')}>
      <Loaded read={texts}>
        {(doc) => (
          <form
            className="qln-form"
            onSubmit={(event) => {
              event.preventDefault();
              const form = new FormData(event.currentTarget);
              const entry = { locale: String(form.get('locale') ?? '').trim(), field: String(form.get('field') ?? '').trim(), value: String(form.get('value') ?? '') };
              if (!entry.locale || !entry.field) return;
              const kept = doc.translations.filter((x) => x.field === entry.field && x.locale !== entry.locale);
              write.mutate({ method: 'PUT', path, body: { fields: [entry.field], translations: [...kept, entry] }, touches: [path] });
            }}
          >
            {doc.translations.length > 0 && (
              <ul className="qln-list">
                {doc.translations.map((x) => (
                  <ListRow key={`${x.field}:${x.locale}`} title={x.value} meta={`${x.field} · ${x.locale}`} />
                ))}
              </ul>
            )}
            <div className="qln-form__fields">
              <TextField label={t('translationField')} name="field" />
              <TextField label={t('translationLanguage')} name="locale" size={4} />
            </div>
            <TextField label={t('translationText')} name="value" />
            <div className="qln-form__actions">
              <Button type="submit">{t('save')}</Button>
            </div>
          </form>
        )}
      </Loaded>
      <ErrorNotice error={write.error} />
    </Card>
  );
}

function ThisComputer() {
  const t = useT();
  const { locale } = useKit();
  const stored = localStorage.getItem(STORED_THEME);
  const theme: Theme = stored === 'light' || stored === 'dark' ? stored : 'system';
  return (
    <Card title={t('onThisComputer')}>
      <div className="qln-form__fields">
        <Select label={t('appearance')} defaultValue={theme} onChange={(e) => void setPreference({ theme: e.target.value as Theme })}>
          <option value="system">{t('themeSystem')}</option>
          <option value="light">{t('themeLight')}</option>
          <option value="dark">{t('themeDark')}</option>
        </Select>
        <Select label={t('language')} defaultValue={locale} onChange={(e) => void setPreference({ locale: e.target.value as Locale })}>
          <option value="en">English</option>
          <option value="pl">Polski</option>
        </Select>
      </div>
    </Card>
  );
}
