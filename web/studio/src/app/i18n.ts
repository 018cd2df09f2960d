// The application's texts in English and Polish. A text with a count has its
// forms by the language's plural rule ("one", "few", "many", "other").
import type { Locale } from '../start';

type Forms = { one: string; few?: string; many?: string; other: string };
type Entry = string | Forms;

const en = {
  restoring: 'Restoring session',
  failed: 'The studio could not be read.',
  // The side rail
  groupDashboard: 'Dashboard',
  groupDelivery: 'Delivery',
  groupCalendar: 'Calendar',
  groupCard: 'Card',
  groupStudio: 'Studio',
  groupAddons: 'Add-ons',
  groupAccount: 'Account',
  dashboard: 'Dashboard',
  libraries: 'Libraries',
  folders: 'Folders',
  recipients: 'Recipients',
  links: 'Links',
  licenses: 'Licenses',
  calendar: 'Calendar',
  card: 'Studio card',
  settings: 'Settings',
  metrics: 'Metrics',
  usage: 'Usage',
  addons: 'Add-ons',
  account: 'Account',
  studios: 'Your studios',
  collapseRail: 'Collapse the side bar',
  expandRail: 'Expand the side bar',
  // The connection widget
  online: 'Online',
  offline: 'Offline',
  sendingChanges: 'sending changes…',
  changesWaiting: { one: '{count} change waiting', other: '{count} changes waiting' },
  sendingPaused: 'sending is paused',
  sendingPausedWaiting: { one: 'sending is paused — {count} photo waits', other: 'sending is paused — {count} photos wait' },
  sendingPhotos: { one: 'sending {count} photo', other: 'sending {count} photos' },
  photosWaiting: { one: '{count} photo waiting', other: '{count} photos waiting' },
  photosLocal: { one: '{count} photo waits for “Synchronise”', other: '{count} photos wait for “Synchronise”' },
  photosFailed: { one: '{count} photo not sent', other: '{count} photos not sent' },
  operationsFailed: '{count} not sent',
  tipOnline: 'Connected. Data comes straight from the server.',
  tipOffline: 'No connection. Your changes are saved here and sent later.',
  tipMirrored: 'No connection — you are looking at the state from {time}. Your changes are saved here and sent later.',
  tipFailed: 'Some changes could not be sent — see App Settings.',
  syncEverything: 'Synchronise everything',
  syncEverythingCount: 'Synchronise everything ({count})',
  pauseSending: 'Pause sending',
  resumeSending: 'Resume sending',
  // The update widget and the documents
  updateReady: 'Update ready · v{version}',
  restartAndUpdate: 'Restart and update',
  restarting: 'Restarting…',
  updateFailed: 'Update failed — see App Settings',
  updateTip: 'Restarting takes a few seconds.',
  updateTipUploads: 'Restarting takes a few seconds. Photos being sent carry on afterwards.',
  terms: 'Terms',
  privacy: 'Privacy',
  // The Lightroom dialog
  lightroomTitle: 'Connect Lightroom Classic?',
  lightroomCode: 'Lightroom shows this code beside its button: {code}',
  lightroomStudio: 'Studio',
  lightroomConnect: 'Connect',
  lightroomNotNow: 'Not now',
  lightroomConnected: 'Lightroom Classic is connected',
  lightroomRefused: 'The connection could not be approved. Click “Connect” in Lightroom again.',
  close: 'Close',
  // Notices
  needsConnection: 'No connection — you are looking at the last saved copy. Changes here need a connection.',
  rateLimited: { one: 'Too many requests. Wait {count} minute and try again.', other: 'Too many requests. Wait {count} minutes and try again.' },
  // Marks
  markLocal: 'Local',
  markSending: 'Sending',
  markWaiting: 'Changes waiting',
  markSynced: 'Synchronised',
  synchronise: 'Synchronise',
  // The context menu
  actions: 'Actions',
  copy: 'Copy',
  open: 'Open',
} satisfies Record<string, Entry>;

export type TextKey = keyof typeof en;

const pl: Record<TextKey, Entry> = {
  restoring: 'Przywracanie sesji',
  failed: 'Nie udało się wczytać studia.',
  groupDashboard: 'Pulpit',
  groupDelivery: 'Dostarczanie',
  groupCalendar: 'Kalendarz',
  groupCard: 'Wizytówka',
  groupStudio: 'Studio',
  groupAddons: 'Dodatki',
  groupAccount: 'Konto',
  dashboard: 'Pulpit',
  libraries: 'Biblioteki',
  folders: 'Foldery',
  recipients: 'Odbiorcy',
  links: 'Linki',
  licenses: 'Licencje',
  calendar: 'Kalendarz',
  card: 'Wizytówka studia',
  settings: 'Ustawienia',
  metrics: 'Statystyki',
  usage: 'Wykorzystanie',
  addons: 'Dodatki',
  account: 'Konto',
  studios: 'Twoje studia',
  collapseRail: 'Zwiń pasek boczny',
  expandRail: 'Rozwiń pasek boczny',
  online: 'Online',
  offline: 'Offline',
  sendingChanges: 'wysyłanie zmian…',
  changesWaiting: { one: '{count} zmiana czeka', few: '{count} zmiany czekają', many: '{count} zmian czeka', other: '{count} zmiany czeka' },
  sendingPaused: 'wysyłanie wstrzymane',
  sendingPausedWaiting: {
    one: 'wysyłanie wstrzymane — czeka {count} zdjęcie',
    few: 'wysyłanie wstrzymane — czekają {count} zdjęcia',
    many: 'wysyłanie wstrzymane — czeka {count} zdjęć',
    other: 'wysyłanie wstrzymane — czeka {count} zdjęcia',
  },
  sendingPhotos: { one: 'wysyłanie {count} zdjęcia', few: 'wysyłanie {count} zdjęć', many: 'wysyłanie {count} zdjęć', other: 'wysyłanie {count} zdjęcia' },
  photosWaiting: { one: '{count} zdjęcie czeka', few: '{count} zdjęcia czekają', many: '{count} zdjęć czeka', other: '{count} zdjęcia czeka' },
  photosLocal: {
    one: '{count} zdjęcie czeka na „Synchronizuj”',
    few: '{count} zdjęcia czekają na „Synchronizuj”',
    many: '{count} zdjęć czeka na „Synchronizuj”',
    other: '{count} zdjęcia czeka na „Synchronizuj”',
  },
  photosFailed: { one: '{count} zdjęcie niewysłane', few: '{count} zdjęcia niewysłane', many: '{count} zdjęć niewysłanych', other: '{count} zdjęcia niewysłane' },
  operationsFailed: 'niewysłane: {count}',
  tipOnline: 'Połączono. Dane pochodzą prosto z serwera.',
  tipOffline: 'Brak połączenia. Twoje zmiany są zapisywane tutaj i wysyłane później.',
  tipMirrored: 'Brak połączenia — oglądasz stan z {time}. Twoje zmiany są zapisywane tutaj i wysyłane później.',
  tipFailed: 'Niektórych zmian nie udało się wysłać — zobacz Ustawienia aplikacji.',
  syncEverything: 'Synchronizuj wszystko',
  syncEverythingCount: 'Synchronizuj wszystko ({count})',
  pauseSending: 'Wstrzymaj wysyłanie',
  resumeSending: 'Wznów wysyłanie',
  updateReady: 'Aktualizacja gotowa · v{version}',
  restartAndUpdate: 'Uruchom ponownie i zaktualizuj',
  restarting: 'Ponowne uruchamianie…',
  updateFailed: 'Aktualizacja nie powiodła się — zobacz Ustawienia aplikacji',
  updateTip: 'Ponowne uruchomienie trwa kilka sekund.',
  updateTipUploads: 'Ponowne uruchomienie trwa kilka sekund. Wysyłanie zdjęć będzie potem kontynuowane.',
  terms: 'Regulamin',
  privacy: 'Prywatność',
  lightroomTitle: 'Połączyć Lightroom Classic?',
  lightroomCode: 'Lightroom pokazuje ten kod obok swojego przycisku: {code}',
  lightroomStudio: 'Studio',
  lightroomConnect: 'Połącz',
  lightroomNotNow: 'Nie teraz',
  lightroomConnected: 'Lightroom Classic jest połączony',
  lightroomRefused: 'Nie udało się zatwierdzić połączenia. Kliknij ponownie „Połącz” w Lightroomie.',
  close: 'Zamknij',
  needsConnection: 'Brak połączenia — oglądasz ostatnią zapisaną kopię. Zmiany tutaj wymagają połączenia.',
  rateLimited: {
    one: 'Zbyt wiele żądań. Poczekaj {count} minutę i spróbuj ponownie.',
    few: 'Zbyt wiele żądań. Poczekaj {count} minuty i spróbuj ponownie.',
    many: 'Zbyt wiele żądań. Poczekaj {count} minut i spróbuj ponownie.',
    other: 'Zbyt wiele żądań. Poczekaj {count} minuty i spróbuj ponownie.',
  },
  markLocal: 'Lokalne',
  markSending: 'Wysyłanie',
  markWaiting: 'Zmiany czekają',
  markSynced: 'Zsynchronizowane',
  synchronise: 'Synchronizuj',
  actions: 'Akcje',
  copy: 'Kopiuj',
  open: 'Otwórz',
};

const catalogues: Record<Locale, Record<string, Entry>> = { en, pl };
const rules: Record<Locale, Intl.PluralRules> = { en: new Intl.PluralRules('en'), pl: new Intl.PluralRules('pl') };

export type Words = {
  locale: Locale;
  // The text of `key` with "{name}" filled from `values`; `count` picks the plural form.
  t(key: TextKey | (string & {}), values?: Record<string, string | number>): string;
};

// Screens add their own texts: `extend` merges them into both languages.
export function extend(more: { en: Record<string, Entry>; pl: Record<string, Entry> }) {
  Object.assign(catalogues.en, more.en);
  Object.assign(catalogues.pl, more.pl);
}

export function wordsFor(locale: Locale): Words {
  return {
    locale,
    t(key, values = {}) {
      const entry = catalogues[locale][key] ?? catalogues.en[key] ?? key;
      let text: string;
      if (typeof entry === 'string') text = entry;
      else {
        const form = rules[locale].select(Number(values.count ?? 0)) as keyof Forms;
        text = entry[form] ?? entry.other;
      }
      return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
    },
  };
}
