// Runs first of all: the desktop's and the page's stored choices of language
// and theme are reconciled before anything reads them.
import { applyTheme, reconcile, STORED_LOCALE, STORED_THEME } from '../start';
import { callLocal, local } from './local';

declare global {
  interface Window {
    __QUILLARON_PREFERENCES__?: { locale: 'pl' | 'en' | null; theme: 'system' | 'light' | 'dark' | null };
  }
}

const stored = { locale: localStorage.getItem(STORED_LOCALE), theme: localStorage.getItem(STORED_THEME) };
const { tell, store } = reconcile(window.__QUILLARON_PREFERENCES__, stored);
if (store.locale) localStorage.setItem(STORED_LOCALE, store.locale);
if (store.theme) localStorage.setItem(STORED_THEME, store.theme);
if (tell) void callLocal(local.preferences, { json: tell });
applyTheme(localStorage.getItem(STORED_THEME));
