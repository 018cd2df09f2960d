// The settings window's script: picks the language once, then hands the page
// its document, the command channel and the window's hooks.
import { known, pickLanguage, type Preferences } from './language';
import { createPage, type Ipc } from './page';
import { t } from './texts';

interface Globals {
  __QUILLARON_IPC__?: Ipc;
  __QUILLARON_PREFERENCES__?: Preferences;
  __applyQuillaronTheme?: () => void;
}

const globals = window as unknown as Globals;
const lang = pickLanguage(known(globals.__QUILLARON_PREFERENCES__).locale, navigator.language);
document.documentElement.setAttribute('lang', lang);
document.title = t(lang, 'title');

const root = document.getElementById('root');
const ipc = globals.__QUILLARON_IPC__;
if (root && ipc) {
  const page = createPage({
    doc: document,
    body: document.body,
    root,
    ipc,
    lang,
    timers: { set: (callback, ms) => window.setTimeout(callback, ms), clear: (handle) => window.clearTimeout(handle as number) },
    focused: () => document.activeElement,
    readPreferences: () => globals.__QUILLARON_PREFERENCES__,
    writePreferences: (preferences) => {
      globals.__QUILLARON_PREFERENCES__ = preferences;
    },
    applyTheme: () => globals.__applyQuillaronTheme?.(),
    reload: () => window.location.reload(),
  });
  void page.start();
}
