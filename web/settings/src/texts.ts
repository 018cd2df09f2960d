// Every text of the settings page in English and Polish. A template names its
// values in braces ("{count}"), so each language puts them where its word
// order wants them; words of the document are translated through word tables.
// Texts the other pages show word for word come from the shared ones.
import { fill, textOf, type Catalogue, type Locale, type Pair, type Values } from '@quillaron/common/catalogue';
import { shared } from '@quillaron/common/texts';

export { fill };
export type Lang = Locale;

export const texts = {
  // Frame, path rows and notices.
  title: { en: 'App Settings', pl: 'Ustawienia aplikacji' },
  placeholder: { en: '…', pl: '…' },
  notSet: { en: 'Not set', pl: 'Nie ustawiono' },
  change: { en: 'Change…', pl: 'Zmień…' },
  choose: { en: 'Choose…', pl: 'Wskaż…' },
  remove: { en: 'Remove', pl: 'Usuń' },
  sure: { en: 'Sure? Click again', pl: 'Na pewno? Kliknij ponownie' },
  dismiss: { en: 'Dismiss', pl: 'Zamknij' },

  // Account.
  account: { en: 'Account', pl: 'Konto' },
  accountLead: {
    en: 'Connecting happens in the browser: you sign in to Studio and confirm this computer. The application never sees your password.',
    pl: 'Połączenie odbywa się w przeglądarce: logujesz się w Studio i potwierdzasz ten komputer. Aplikacja nie widzi Twojego hasła.',
  },
  finishInBrowser: shared.finishInBrowser,
  openBrowserAgain: shared.openBrowserAgain,
  connectAccount: shared.connectAccount,
  connectedUntil: {
    en: 'Connected until {date} — extended every time it is used.',
    pl: 'Połączenie ważne do {date} — przedłuża się przy każdym użyciu.',
  },
  studios: { en: 'Studios', pl: 'Studia' },
  noStudios: { en: 'No studios', pl: 'Brak studiów' },
  checkConnection: { en: 'Check connection', pl: 'Sprawdź połączenie' },
  connectionWorks: { en: 'The connection works.', pl: 'Połączenie działa.' },
  disconnect: { en: 'Disconnect this computer', pl: 'Odłącz ten komputer' },

  // Synchronisation and the journal.
  sync: { en: 'Sync', pl: 'Synchronizacja' },
  syncLead: {
    en: 'The application keeps a local copy of the studio and refreshes it by itself — every half a minute while a window is in front.',
    pl: 'Aplikacja trzyma lokalną kopię studia i sama ją odświeża — co pół minuty, gdy okno jest na wierzchu.',
  },
  noStudiosToSync: { en: 'No studios to sync.', pl: 'Brak studiów do synchronizacji.' },
  firstDownload: { en: 'First download… {count} left', pl: 'Pierwsze pobieranie… zostało {count}' },
  waitingFirstDownload: { en: 'Waiting for the first download', pl: 'Czeka na pierwsze pobranie' },
  fetchingDetails: { en: 'Fetching details: {count}', pl: 'Dociągam szczegóły: {count}' },
  upToDate: { en: 'Up to date', pl: 'Aktualne' },
  lastAt: { en: 'last {moment}', pl: 'ostatnio {moment}' },
  photos: { en: '{count} photos', pl: 'zdjęć {count}' },
  filesToDownload: { en: '{count} files to download', pl: 'plików do pobrania {count}' },
  changesWaiting: { en: 'Changes waiting to be sent: {count}', pl: 'Zmiany czekające na wysłanie: {count}' },
  couldNotBeSent: { en: 'Could not be sent', pl: 'Nie udało się wysłać' },
  clearList: { en: 'Clear the list', pl: 'Wyczyść listę' },
  syncNow: { en: 'Sync now', pl: 'Synchronizuj teraz' },
  syncing: { en: 'Syncing…', pl: 'Synchronizuję…' },
  rebuild: { en: 'Rebuild catalog', pl: 'Odbuduj katalog' },
  rebuildArmed: { en: 'Download everything again? Click again', pl: 'Pobrać wszystko od nowa? Kliknij ponownie' },

  // Lightroom and the plug-in.
  lightroom: { en: 'Lightroom Classic', pl: 'Lightroom Classic' },
  lightroomLead: {
    en: 'Publishing from Lightroom is done by the Quillaron plug-in. The app installs it, keeps it up to date and signs it in — no token to paste.',
    pl: 'Publikowanie z Lightrooma robi wtyczka Quillaron. Aplikacja ją instaluje, aktualizuje i loguje — bez wklejania tokenu.',
  },
  lightroomApp: { en: 'Lightroom Classic application', pl: 'Aplikacja Lightroom Classic' },
  pluginFolder: { en: 'Plug-in folder', pl: 'Folder pluginów' },
  plugin: { en: 'Quillaron plug-in', pl: 'Wtyczka Quillaron' },
  pluginNoLightroom: {
    en: 'In the app: {bundled}. Lightroom Classic was not found on this computer.',
    pl: 'W aplikacji: {bundled}. Nie znaleziono Lightrooma Classic na tym komputerze.',
  },
  pluginNotInstalled: {
    en: 'Not installed. In the app: {bundled}.',
    pl: 'Nie zainstalowana. W aplikacji: {bundled}.',
  },
  pluginForeign: {
    en: 'Installed by hand ({installed}). The app leaves it alone; the app carries {bundled}.',
    pl: 'Zainstalowana ręcznie ({installed}). Aplikacja jej nie rusza; w aplikacji jest {bundled}.',
  },
  pluginWaitsForClose: {
    en: 'Installed: {installed}. Version {bundled} goes in by itself once Lightroom is closed.',
    pl: 'Zainstalowana {installed}. Wersja {bundled} wejdzie sama, gdy zamkniesz Lightrooma.',
  },
  pluginWaiting: {
    en: 'Installed: {installed}. Version {bundled} is waiting.',
    pl: 'Zainstalowana {installed}. Czeka wersja {bundled}.',
  },
  pluginCurrent: { en: 'Installed: {installed} — up to date.', pl: 'Zainstalowana {installed} — aktualna.' },
  pluginTwoCopies: {
    en: "If the plug-in was added by hand in Lightroom's Plug-in Manager, remove it there first — two copies exclude each other.",
    pl: 'Jeśli wtyczka jest dodana ręcznie w Menedżerze dodatków Lightrooma, najpierw ją tam usuń — dwie kopie się wykluczają.',
  },
  installPlugin: { en: 'Install the plug-in', pl: 'Zainstaluj wtyczkę' },
  updateNow: { en: 'Update now', pl: 'Zaktualizuj teraz' },
  removePlugin: { en: 'Remove the plug-in', pl: 'Usuń wtyczkę' },
  removePluginArmed: { en: 'Remove the plug-in? Click again', pl: 'Usunąć wtyczkę? Kliknij ponownie' },
  pluginInstalled: {
    en: 'Start Lightroom again. Then: File → Publishing Manager → Quillaron → “Connect through the Quillaron app”.',
    pl: 'Uruchom Lightrooma ponownie. Potem: Plik → Menedżer publikowania → Quillaron → „Connect through the Quillaron app”.',
  },
  pluginRemoved: {
    en: "The plug-in was removed from Lightroom's folder. Tokens and published collections stay in Lightroom.",
    pl: 'Wtyczka usunięta z folderu Lightrooma. Tokeny i opublikowane kolekcje zostają w Lightroomie.',
  },
  lightroomRunning: { en: 'Close Lightroom and try again.', pl: 'Zamknij Lightrooma i spróbuj ponownie.' },
  lightroomNotFound: {
    en: 'Lightroom Classic was not found. Start it once, or choose the plug-in folder above.',
    pl: 'Nie znaleziono Lightrooma Classic. Uruchom go raz albo wskaż folder pluginów powyżej.',
  },
  detect: { en: 'Detect automatically', pl: 'Wykryj automatycznie' },
  detected: {
    en: 'Found: application {app}, plug-in folder {folder}.',
    pl: 'Znaleziono: aplikacja {app}, folder pluginów {folder}.',
  },
  yes: { en: 'yes', pl: 'tak' },
  no: { en: 'no', pl: 'nie' },
  detectedNothing: {
    en: 'Lightroom Classic was not found in the standard places. Choose the paths manually.',
    pl: 'Nie znaleziono Lightrooma Classic w standardowych miejscach. Wskaż ścieżki ręcznie.',
  },

  // Folders and cache.
  folders: { en: 'Folders', pl: 'Foldery' },
  exportFolder: { en: 'Default export folder', pl: 'Domyślny folder eksportu' },
  cache: { en: 'Cache', pl: 'Cache' },
  cacheLead: {
    en: 'Photos linked to a file on disk are not copied — the preview is made from that file.',
    pl: 'Zdjęcia z podlinkowanym plikiem na dysku nie są kopiowane — podgląd powstaje z tego pliku.',
  },
  location: { en: 'Location', pl: 'Położenie' },
  useDefault: { en: 'Use default', pl: 'Przywróć domyślne' },
  cacheUnavailable: {
    en: 'This folder is not available right now (drive unplugged?).',
    pl: 'Ten folder jest teraz niedostępny (odpięty dysk?).',
  },
  cacheMoveNote: {
    en: 'Changing the location does not move files — the previous folder stays where it was.',
    pl: 'Zmiana położenia nie przenosi plików — poprzedni folder zostaje na swoim miejscu.',
  },
  keepLocally: { en: 'What to keep locally', pl: 'Co trzymać lokalnie' },
  cacheLevel: { en: 'Cache level', pl: 'Poziom cache' },
  spaceLimit: { en: 'Space limit (GB)', pl: 'Limit miejsca (GB)' },
  thumbsNotCounted: { en: 'Thumbnails do not count towards the limit.', pl: 'Miniatur limit nie obejmuje.' },
  files: { en: '{count} files', pl: '{count} plików' },
  total: { en: 'Total', pl: 'Razem' },
  clearPreviews: { en: 'Clear previews and copies', pl: 'Wyczyść podglądy i kopie' },
  clearEverything: { en: 'Clear everything', pl: 'Wyczyść wszystko' },
  cacheCleared: { en: 'Cache cleared.', pl: 'Cache wyczyszczony.' },
  showFolder: { en: 'Show folder', pl: 'Pokaż folder' },

  // Uploads.
  uploads: { en: 'Uploads', pl: 'Wysyłka' },
  sendingPhotos: { en: 'Sending photos', pl: 'Wysyłanie zdjęć' },
  pausedWaiting: { en: 'Paused — photos waiting: {count}', pl: 'Wstrzymane — czeka zdjęć: {count}' },
  pausedEmpty: { en: 'Paused — new photos will wait', pl: 'Wstrzymane — nowe zdjęcia będą czekać' },
  inQueue: { en: 'In the queue: {count}', pl: 'W kolejce: {count}' },
  nothingWaiting: { en: 'Nothing is waiting', pl: 'Nic nie czeka' },
  resume: shared.resumeSending,
  pause: shared.pauseSending,
  notSent: { en: 'Not sent: {count}', pl: 'Nie wysłano: {count}' },
  tryAgain: { en: 'Try again', pl: 'Ponów' },
  removeFromQueue: shared.removeFromQueue,
  andMore: { en: '…and {count} more.', pl: '…i jeszcze {count}.' },
  tryAll: { en: 'Try all again', pl: 'Ponów wszystkie' },
  removeAll: { en: 'Remove all from the queue', pl: 'Usuń wszystkie z kolejki' },
  removeAllArmed: { en: 'Remove all from the queue? Click again', pl: 'Usunąć wszystkie z kolejki? Kliknij ponownie' },
  parallel: { en: 'Parallel uploads', pl: 'Równoległe wysyłki' },

  // Application.
  application: { en: 'Application', pl: 'Aplikacja' },
  updates: { en: 'Updates', pl: 'Aktualizacje' },
  updateReady: {
    en: 'Version {version} is downloaded and waits for a restart. You have {current}.',
    pl: 'Wersja {version} jest pobrana i czeka na ponowne uruchomienie. Masz {current}.',
  },
  queueWaitsForRestart: {
    en: 'Photos in the queue wait and carry on after the restart.',
    pl: 'Zdjęcia w kolejce poczekają i pójdą dalej po ponownym uruchomieniu.',
  },
  restartAndUpdate: shared.restartAndUpdate,
  restarting: shared.restarting,
  downloading: {
    en: 'Downloading version {version}… You have {current}.',
    pl: 'Pobieram wersję {version}… Masz {current}.',
  },
  checking: { en: 'Checking…', pl: 'Sprawdzam…' },
  checkFailed: {
    en: 'Could not check — no connection, or the server does not answer.',
    pl: 'Nie udało się sprawdzić — brak połączenia albo serwer nie odpowiada.',
  },
  downloadFailed: {
    en: 'The new version could not be downloaded. It will be tried again later.',
    pl: 'Nie udało się pobrać nowej wersji. Spróbuję ponownie później.',
  },
  currentChecked: {
    en: 'You have the current version ({current}). Checked {moment}.',
    pl: 'Masz aktualną wersję ({current}). Sprawdzono {moment}.',
  },
  notChecked: {
    en: 'You have version {current}. Not checked yet.',
    pl: 'Masz wersję {current}. Jeszcze nie sprawdzano.',
  },
  automatic: {
    en: 'The app checks by itself a few times a day and downloads a new version in the background. It installs it only when you click.',
    pl: 'Aplikacja sprawdza sama kilka razy dziennie i pobiera nową wersję w tle. Instaluje ją dopiero, gdy klikniesz.',
  },
  checkNow: shared.checkNow,
  nothingReady: { en: 'There is no downloaded version to install.', pl: 'Nie ma pobranej wersji do zainstalowania.' },
  installFailed: {
    en: 'The new version could not be installed. This one keeps running; try again.',
    pl: 'Nie udało się zainstalować nowej wersji. Ta dalej działa; spróbuj ponownie.',
  },
  localCatalog: { en: 'Local catalog', pl: 'Katalog lokalny' },
  schema: { en: 'schema', pl: 'schemat' },
  appVersion: { en: 'app version', pl: 'wersja aplikacji' },
} satisfies Catalogue;

export type TextKey = keyof typeof texts;

// Account error words; a word not listed shows "unexpected".
export const accountErrors: Record<string, Pair> = {
  not_available: shared.accountNotAvailable,
  rejected: {
    en: 'The connection expired or was disconnected in Studio. Connect the account again.',
    pl: 'Połączenie wygasło albo zostało odłączone w Studio. Połącz konto ponownie.',
  },
  upgrade_required: {
    en: 'This version of the application is too old to connect. Update it — local data stays.',
    pl: 'Ta wersja aplikacji jest za stara, żeby się połączyć. Zaktualizuj aplikację — dane lokalne zostają.',
  },
  rate_limited: shared.accountRateLimited,
  network: shared.accountNetwork,
  state_mismatch: {
    en: 'The browser came back with a request this application did not start. Start connecting again.',
    pl: 'Przeglądarka wróciła z prośbą, której ta aplikacja nie rozpoczęła. Zacznij łączenie jeszcze raz.',
  },
  keychain: shared.accountKeychain,
  unexpected: shared.accountUnexpected,
};

// Sync error words of a studio; a word not listed shows "server".
export const syncErrors: Record<string, Pair> = {
  network: {
    en: 'The server could not be reached — will try again.',
    pl: 'Brak połączenia z serwerem — spróbuję ponownie.',
  },
  rejected: { en: 'The connection expired. Connect the account again.', pl: 'Połączenie wygasło. Połącz konto ponownie.' },
  upgrade_required: {
    en: 'This version of the application is too old to sync. Update it — local data stays.',
    pl: 'Ta wersja aplikacji jest za stara, żeby synchronizować. Zaktualizuj aplikację — dane lokalne zostają.',
  },
  not_available: {
    en: 'Sync is not available on this server yet.',
    pl: 'Synchronizacja nie jest jeszcze dostępna na tym serwerze.',
  },
  rate_limited: {
    en: 'The server asked for a pause — will try again.',
    pl: 'Serwer prosi o chwilę przerwy — spróbuję ponownie.',
  },
  server: {
    en: 'The server answered with an error — will try again.',
    pl: 'Serwer odpowiedział błędem — spróbuję ponownie.',
  },
  local: { en: 'The data could not be saved on this computer.', pl: 'Nie udało się zapisać danych na tym komputerze.' },
};

// Journal words of a failed operation; a word not listed shows "refused".
export const journalErrors: Record<string, Pair> = {
  gone: { en: 'the object no longer exists on the server', pl: 'obiekt już nie istnieje na serwerze' },
  forbidden: { en: 'no permission for this change', pl: 'brak uprawnień do tej zmiany' },
  invalid: { en: 'the server did not accept this data', pl: 'serwer nie przyjął tych danych' },
  superseded: {
    en: 'somebody changed it later — the newer version stayed',
    pl: 'ktoś zmienił to później — została nowsza wersja',
  },
  refused: { en: 'the server refused', pl: 'serwer odmówił' },
};

// The verb of a failed operation's method; any other method shows itself.
export const verbs: Record<string, Pair> = {
  POST: { en: 'Create', pl: 'Utworzenie' },
  PATCH: { en: 'Edit', pl: 'Zmiana' },
  PUT: { en: 'Edit', pl: 'Zmiana' },
  DELETE: { en: 'Remove', pl: 'Usunięcie' },
};

// Upload words of a failed upload; a word not listed shows "refused".
export const uploadErrors: Record<string, Pair> = {
  missing: { en: 'the file is no longer where it was', pl: 'pliku nie ma już tam, gdzie był' },
  unsupported: { en: 'not a JPEG, PNG or WebP photo', pl: 'to nie jest zdjęcie JPEG, PNG ani WebP' },
  'too-large': { en: 'the file exceeds 50 MB', pl: 'plik przekracza 50 MB' },
  storage: { en: 'no room left in your plan', pl: 'brak miejsca w planie' },
  gone: { en: 'the gallery no longer exists', pl: 'galeria już nie istnieje' },
  refused: { en: 'the server did not accept the file', pl: 'serwer nie przyjął pliku' },
};

// The cache levels of the segmented control.
export const levels: Record<string, Pair> = {
  thumbs: { en: 'Thumbnails only', pl: 'Tylko miniatury' },
  previews: { en: 'Previews', pl: 'Podglądy' },
  originals: { en: 'Full copies', pl: 'Pełne kopie' },
};

// The tiers of the usage table ("Thumbnails" differs from the level's name).
export const tiers: Record<string, Pair> = {
  thumbs: { en: 'Thumbnails', pl: 'Miniatury' },
  previews: { en: 'Previews', pl: 'Podglądy' },
  originals: { en: 'Full copies', pl: 'Pełne kopie' },
};

// The text in `lang` with its values put in their places.
export function t(lang: Lang, key: TextKey, values?: Values): string {
  return textOf(texts[key], lang, values);
}

// The word's text, or the fallback word's when the table does not know it.
export function word(lang: Lang, table: Record<string, Pair>, value: string, fallback: string): string {
  const pair = Object.prototype.hasOwnProperty.call(table, value) ? table[value] : table[fallback];
  return pair[lang];
}
