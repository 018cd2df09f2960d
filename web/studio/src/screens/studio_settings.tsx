// Studio settings: what recipients see (profile, branding and logo, social
// links, the studio's address, watermark, comment visibility, download
// identity, highlight rule, photo grouping, link previews, update notice,
// video download, translations) and, on this computer, the appearance and the
// language, which go to the program through the preferences bridge.
import { useState, type FormEvent } from 'react';
import type { z } from 'zod';
import { contracts, type ContractName } from '../contracts';
import { api, paths, type StudioSetting } from '../paths';
import { STORED_LOCALE, STORED_THEME, type Locale, type Theme } from '../start';
import { ErrorNotice, Loaded, useKit, useRead, useSay, useWrite } from './kit';
import { ImageField, SettingsForm } from './settings_form';

type Doc = Record<string, unknown> & { revision: number };

// A slug the service takes: a-z, 0-9 and "-", 1 to 40 characters, no "-" at an end.
export const isSlug = (slug: string) => /^[a-z0-9](?:[a-z0-9-]{0,38}[a-z0-9])?$/.test(slug);

// The address of this screen under the studio's new base, after its slug changed.
export const newBase = (slug: string) => `/s/${slug}/settings`;

// Tells the program a preference; the page stores it too. A new language reloads the page.
export async function setPreference(change: { theme: Theme } | { locale: Locale }, post: typeof fetch = fetch, reload = () => window.location.reload()) {
  if ('theme' in change) localStorage.setItem(STORED_THEME, change.theme);
  else localStorage.setItem(STORED_LOCALE, change.locale);
  await post('/__desktop/preferences', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(change) }).catch(() => undefined);
  if ('locale' in change) reload();
}

const studioSettings: [StudioSetting, ContractName, { en: string; pl: string }][] = [
  ['watermark', 'watermark', { en: 'Watermark', pl: 'Znak wodny' }],
  ['comment-visibility', 'commentVisibility', { en: 'Comment visibility', pl: 'Widoczność komentarzy' }],
  ['download-identity', 'downloadIdentity', { en: 'Download identity', pl: 'Dane przy pobieraniu' }],
  ['highlight-rule', 'highlightRule', { en: 'Highlight rule', pl: 'Zasada wyróżnień' }],
  ['photo-grouping', 'photoGrouping', { en: 'Photo grouping', pl: 'Grupowanie zdjęć' }],
  ['og', 'linkPreview', { en: 'Link previews', pl: 'Podglądy linków' }],
  ['update-notice', 'updateNotice', { en: 'Update notice', pl: 'Powiadomienie o zmianach' }],
  ['video-download', 'videoDownload', { en: 'Video download', pl: 'Pobieranie filmów' }],
];

// The studio's images beside its settings: where each goes, the document that
// says whether one is set, and that document's flag.
const studioImages: [string, ContractName, string, string, { en: string; pl: string }][] = [
  [api.watermarkMark, 'watermark', api.studioSetting('watermark'), 'hasMark', { en: 'Watermark mark', pl: 'Znak na zdjęciach' }],
  [api.watermarkPreviewMark, 'watermark', api.studioSetting('watermark'), 'hasPreviewMark', { en: 'Watermark mark for previews', pl: 'Znak na podglądach' }],
  [api.linkPreviewImage, 'linkPreview', api.studioSetting('og'), 'hasImage', { en: 'Link preview image', pl: 'Obraz podglądu linku' }],
];

export function StudioSettingsScreen() {
  const say = useSay();
  return (
    <main className="qln-screen">
      <h1>{say({ en: 'Studio', pl: 'Studio' })}</h1>
      <SettingsForm title={say({ en: 'Profile', pl: 'Profil' })} schema={contracts.profile} path={api.profile} />
      <SettingsForm title={say({ en: 'Branding', pl: 'Marka' })} schema={contracts.branding} path={api.branding} />
      <ImageField title={say({ en: 'Logo', pl: 'Logo' })} path={api.logo} schema={contracts.branding} doc={api.branding} flag="hasLogo" />
      <SocialLinks />
      <Address />
      {studioSettings.map(([name, contract, title]) => (
        <SettingsForm key={name} title={say(title)} schema={contracts[contract] as unknown as z.ZodType<Doc>} path={api.studioSetting(name)} />
      ))}
      {studioImages.map(([path, contract, doc, flag, title]) => (
        <ImageField key={path} title={say(title)} path={path} schema={contracts[contract]} doc={doc} flag={flag} />
      ))}
      <Translations />
      <ThisComputer />
    </main>
  );
}

function SocialLinks() {
  const say = useSay();
  const links = useRead(contracts.socialLinks, api.socialLinks);
  const write = useWrite(contracts.socialLinks);
  return (
    <section className="qln-setting">
      <h3>{say({ en: 'Social links', pl: 'Linki społecznościowe' })}</h3>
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
            <textarea name="links" defaultValue={doc.links.map((l) => `${l.kind} ${l.url}`).join('\n')} />
            <button type="submit">{say({ en: 'Save', pl: 'Zapisz' })}</button>
          </form>
        )}
      </Loaded>
      <ErrorNotice error={write.error} />
    </section>
  );
}

// The studio's address; after a change the page moves to the new base.
function Address() {
  const say = useSay();
  const address = useRead(contracts.address, api.address);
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
      <h3>{say({ en: 'Address', pl: 'Adres' })}</h3>
      <Loaded read={address}>
        {(doc) => (
          <form key={doc.revision} onSubmit={(event) => submit(event, doc.revision)}>
            /s/<input name="slug" defaultValue={doc.slug} maxLength={40} />
            <button type="submit">{say({ en: 'Save', pl: 'Zapisz' })}</button>
          </form>
        )}
      </Loaded>
      {wrong && <p role="alert">{say({ en: 'Use a–z, 0–9 and "-", at most 40.', pl: 'Użyj a–z, 0–9 i „-”, najwyżej 40.' })}</p>}
      <ErrorNotice error={write.error} />
    </section>
  );
}

// The studio's own texts in other languages.
function Translations() {
  const say = useSay();
  const path = paths.translations('tenant', 'self');
  const texts = useRead(contracts.translations, path);
  const write = useWrite(contracts.translations);
  return (
    <section className="qln-setting">
      <h3>{say({ en: 'Translations', pl: 'Tłumaczenia' })}</h3>
      <Loaded read={texts}>
        {(doc) => (
          <form
            onSubmit={(event) => {
              event.preventDefault();
              const form = new FormData(event.currentTarget);
              const entry = { locale: String(form.get('locale') ?? '').trim(), field: String(form.get('field') ?? '').trim(), value: String(form.get('value') ?? '') };
              if (!entry.locale || !entry.field) return;
              const kept = doc.translations.filter((t) => t.field === entry.field && t.locale !== entry.locale);
              write.mutate({ method: 'PUT', path, body: { fields: [entry.field], translations: [...kept, entry] }, touches: [path] });
            }}
          >
            <ul>
              {doc.translations.map((t) => (
                <li key={`${t.field}:${t.locale}`}>
                  {t.field} · {t.locale} · {t.value}
                </li>
              ))}
            </ul>
            <input name="field" placeholder={say({ en: 'Field', pl: 'Pole' })} />
            <input name="locale" placeholder={say({ en: 'Language', pl: 'Język' })} size={4} />
            <input name="value" placeholder={say({ en: 'Text', pl: 'Tekst' })} />
            <button type="submit">{say({ en: 'Save', pl: 'Zapisz' })}</button>
          </form>
        )}
      </Loaded>
      <ErrorNotice error={write.error} />
    </section>
  );
}

function ThisComputer() {
  const say = useSay();
  const { locale } = useKit();
  const stored = localStorage.getItem(STORED_THEME);
  const theme: Theme = stored === 'light' || stored === 'dark' ? stored : 'system';
  return (
    <section className="qln-setting">
      <h2>{say({ en: 'On this computer', pl: 'Na tym komputerze' })}</h2>
      <label>
        {say({ en: 'Appearance', pl: 'Wygląd' })}{' '}
        <select defaultValue={theme} onChange={(e) => void setPreference({ theme: e.target.value as Theme })}>
          <option value="system">{say({ en: 'As the system', pl: 'Jak system' })}</option>
          <option value="light">{say({ en: 'Light', pl: 'Jasny' })}</option>
          <option value="dark">{say({ en: 'Dark', pl: 'Ciemny' })}</option>
        </select>
      </label>
      <label>
        {say({ en: 'Language', pl: 'Język' })}{' '}
        <select defaultValue={locale} onChange={(e) => void setPreference({ locale: e.target.value as Locale })}>
          <option value="en">English</option>
          <option value="pl">Polski</option>
        </select>
      </label>
    </section>
  );
}
