// The texts more than one page shows word for word: the welcome page, the
// settings page and the studio application take them from here (the welcome
// page, a plain script, keeps its own copy, which a test holds to these).
import type { Catalogue } from './catalogue';

export const shared = {
  // Signing in, on the welcome page and in the settings.
  connectAccount: { en: 'Connect account', pl: 'Połącz konto' },
  openBrowserAgain: { en: 'Open the browser again', pl: 'Otwórz przeglądarkę jeszcze raz' },
  finishInBrowser: {
    en: 'Finish in the browser — the application is waiting for confirmation.',
    pl: 'Dokończ w przeglądarce — aplikacja czeka na potwierdzenie.',
  },
  // Account error words that read the same wherever they are shown.
  accountNotAvailable: {
    en: 'Connecting the application is not available on this server yet.',
    pl: 'Łączenie aplikacji nie jest jeszcze dostępne na tym serwerze.',
  },
  accountRateLimited: { en: 'Too many attempts. Try again in a few minutes.', pl: 'Za dużo prób. Spróbuj za kilka minut.' },
  accountNetwork: { en: 'The server could not be reached. Try again.', pl: 'Brak połączenia z serwerem. Spróbuj ponownie.' },
  accountKeychain: {
    en: 'The credential could not be saved in the system keychain.',
    pl: 'Nie udało się zapisać poświadczenia w pęku kluczy systemu.',
  },
  accountUnexpected: { en: 'Something went wrong. Try again.', pl: 'Coś poszło nie tak. Spróbuj ponownie.' },
  // Sending photos and updating, in the settings and the studio's footer.
  pauseSending: { en: 'Pause sending', pl: 'Wstrzymaj wysyłanie' },
  resumeSending: { en: 'Resume sending', pl: 'Wznów wysyłanie' },
  removeFromQueue: { en: 'Remove from the queue', pl: 'Usuń z kolejki' },
  restartAndUpdate: { en: 'Restart and update', pl: 'Uruchom ponownie i zaktualizuj' },
  restarting: { en: 'Restarting…', pl: 'Uruchamiam ponownie…' },
  checkNow: { en: 'Check now', pl: 'Sprawdź teraz' },
} as const satisfies Catalogue;
