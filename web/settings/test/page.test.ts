import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPage, stateChanged } from '../src/page';
import type { Preferences } from '../src/language';
import type { DesktopState } from '../src/state';
import type { Lang } from '../src/texts';
import { FakeElement, fakeDoc } from './fakeDom';
import { failedItems, sample } from './sample';

type Handler = (args: Record<string, unknown>) => unknown;

// A page over a fake document and a fake command channel: each command
// answers through its handler (a thrown text is the refusal), else the
// current document.
function harness(lang: Lang = 'en') {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, () => void>();
  let doc = sample();
  let focused: FakeElement | null = null;
  let preferences: Preferences = { locale: null, theme: null };
  const applied: number[] = [];
  const reloads: number[] = [];
  const body = new FakeElement('body');
  const root = new FakeElement('main');
  const page = createPage({
    doc: fakeDoc,
    body: body as unknown as HTMLElement,
    root: root as unknown as HTMLElement,
    lang,
    ipc: {
      invoke: async (name, args) => {
        calls.push([name, args]);
        const handler = handlers.get(name);
        if (handler) {
          try {
            return handler(args);
          } catch (refusal) {
            throw new Error(String(refusal));
          }
        }
        return name === 'reveal' ? null : doc;
      },
      listen: (event, callback) => {
        listeners.set(event, callback);
      },
    },
    timers: { set: (callback, ms) => setTimeout(callback, ms), clear: (handle) => clearTimeout(handle as number) },
    focused: () => focused as unknown as Element | null,
    readPreferences: () => preferences,
    writePreferences: (next) => {
      preferences = next;
    },
    applyTheme: () => applied.push(1),
    reload: () => reloads.push(1),
  });
  const h = {
    page,
    root,
    body,
    calls,
    handlers,
    applied,
    reloads,
    set doc(next: DesktopState) {
      doc = next;
    },
    get doc() {
      return doc;
    },
    focus(element: FakeElement | null) {
      focused = element;
    },
    setPreferences(next: Preferences) {
      preferences = next;
    },
    get preferences() {
      return preferences;
    },
    async settle() {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    },
    async event() {
      listeners.get(stateChanged)?.();
      await h.settle();
    },
    button(text: string) {
      const found = root.byText('button', text);
      if (!found) throw new Error(`no button "${text}" in: ${root.texts('button').join(' | ')}`);
      return found;
    },
    async click(text: string) {
      h.button(text).click();
      await h.settle();
    },
    toast() {
      return page.toasts as unknown as FakeElement;
    },
    commands() {
      return calls.map(([name]) => name);
    },
  };
  return h;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the settings page', () => {
  it('draws every section in the chosen language', async () => {
    for (const [lang, headings] of [
      ['en', ['Account', 'Sync', 'Lightroom Classic', 'Folders', 'Cache', 'Uploads', 'Application']],
      ['pl', ['Konto', 'Synchronizacja', 'Lightroom Classic', 'Foldery', 'Cache', 'Wysyłka', 'Aplikacja']],
    ] as const) {
      const h = harness(lang);
      await h.page.start();
      expect(h.calls[0]).toEqual(['desktop_state', {}]);
      expect(h.root.texts('h1')).toEqual([lang === 'en' ? 'App Settings' : 'Ustawienia aplikacji']);
      expect(h.root.texts('h2')).toEqual(headings);
      expect(h.body.children).toContain(h.page.toasts);
    }
  });

  it('leaves out the sync section without an account and shows the sign-in', async () => {
    const h = harness();
    const doc = sample();
    doc.account = { account: null, pending: true, lastError: 'teapot' };
    h.doc = doc;
    await h.page.start();
    expect(h.root.texts('h2')).not.toContain('Sync');
    expect(h.root.texts('p')).toContain('Something went wrong. Try again.');
    expect(h.root.texts('p')).toContain('Finish in the browser — the application is waiting for confirmation.');
    await h.click('Open the browser again');
    expect(h.commands()).toContain('account_connect');
  });

  it('shows the e-mail twice for an empty display name', async () => {
    const h = harness();
    const doc = sample();
    doc.account.account!.displayName = '';
    h.doc = doc;
    await h.page.start();
    expect(h.root.all().filter((e) => e.textContent === 'ana@example.com' && e.children.length === 1)).toHaveLength(2);
  });

  it('shows only the refusal when the first document is refused', async () => {
    const h = harness();
    h.handlers.set('desktop_state', () => {
      throw 'catalog lock poisoned';
    });
    await h.page.start();
    expect(h.root.children).toHaveLength(1);
    expect(h.root.textContent).toBe('catalog lock poisoned');
    expect((h.root.children[0] as FakeElement).getAttribute('data-tone')).toBe('error');
  });

  it('lets an information notice go after 8 s and keeps a refusal until dismissed', async () => {
    const h = harness();
    await h.page.start();
    await h.click('Clear everything');
    await h.click('Sure? Click again');
    expect(h.calls.at(-1)).toEqual(['cache_clear', { includeThumbs: true }]);
    expect(h.toast().textContent).toContain('Cache cleared.');
    expect((h.toast().children[0] as FakeElement).getAttribute('role')).toBe('status');
    vi.advanceTimersByTime(7999);
    expect(h.toast().textContent).toContain('Cache cleared.');
    vi.advanceTimersByTime(1);
    expect(h.toast().children).toHaveLength(0);

    h.handlers.set('sync_now', () => {
      throw 'catalog lock poisoned';
    });
    await h.click('Sync now');
    vi.advanceTimersByTime(60_000);
    expect(h.toast().textContent).toContain('catalog lock poisoned');
    expect((h.toast().children[0] as FakeElement).getAttribute('role')).toBe('alert');
    // Events redraw the page but leave the notice.
    await h.event();
    expect(h.toast().textContent).toContain('catalog lock poisoned');
    (h.toast().find((e) => e.tagName === 'button' && e.textContent === 'Dismiss') as FakeElement).click();
    expect(h.toast().children).toHaveLength(0);
  });

  it('asks twice before destructive actions and keeps the button armed across events', async () => {
    const h = harness();
    await h.page.start();
    await h.click('Rebuild catalog');
    expect(h.commands()).not.toContain('sync_rebuild');
    await h.event();
    await h.click('Download everything again? Click again');
    expect(h.commands()).toContain('sync_rebuild');
    // The answer disarms it.
    h.button('Rebuild catalog');
    await h.click('Disconnect this computer');
    expect(h.button('Sure? Click again').getAttribute('class')).toBe('qln-button qln-button--danger');
  });

  it('does not redraw under a focused field, reloads on a new language and recolours on a new theme', async () => {
    const h = harness();
    await h.page.start();
    const limit = h.root.byId('limit')!;
    limit.value = '123';
    h.focus(limit);
    const changed = sample();
    changed.settings.cacheLimitGb = 99;
    h.doc = changed;
    await h.event();
    expect(h.root.byId('limit')).toBe(limit);
    expect(limit.value).toBe('123');
    h.focus(null);
    await h.event();
    expect(h.root.byId('limit')!.value).toBe('99');

    const themed = sample();
    themed.settings.theme = 'dark';
    h.doc = themed;
    await h.event();
    expect(h.applied).toHaveLength(1);
    expect(h.reloads).toHaveLength(0);
    expect(h.preferences).toEqual({ locale: null, theme: 'dark' });

    const polish = sample();
    polish.settings.theme = 'dark';
    polish.settings.language = 'pl';
    h.doc = polish;
    await h.event();
    expect(h.reloads).toHaveLength(1);
    expect(h.applied).toHaveLength(1);
  });

  it('sends the number fields as integers and nothing for an empty field', async () => {
    const h = harness();
    await h.page.start();
    const limit = h.root.byId('limit')!;
    limit.value = '';
    limit.dispatch('change');
    await h.settle();
    expect(h.commands()).not.toContain('settings_update');
    limit.value = '5000';
    limit.dispatch('change');
    await h.settle();
    expect(h.calls.at(-1)).toEqual(['settings_update', { patch: { cacheLimitGb: 5000 } }]);
    const concurrency = h.root.byId('concurrency')!;
    concurrency.value = '4';
    concurrency.dispatch('change');
    await h.settle();
    expect(h.calls.at(-1)).toEqual(['settings_update', { patch: { uploadConcurrency: 4 } }]);
  });

  it('lists failed uploads, with studio names only when there is more than one studio', async () => {
    const h = harness();
    const doc = sample();
    doc.uploads = { waiting: 3, paused: true, failed: failedItems(200), failedCount: 250 };
    h.doc = doc;
    await h.page.start();
    expect(h.root.texts('p')).toContain('…and 50 more.');
    expect(h.root.texts('p')).toContain('Paused — photos waiting: 3');
    const details = () =>
      h.root.find((e) => e.getAttribute('class') === 'dsk-row__value' && e.textContent.startsWith('the file'))!;
    expect(details().textContent).toBe('the file exceeds 50 MB · Weddings › June › Ceremony');

    const two = sample();
    two.uploads = { waiting: 0, paused: false, failed: failedItems(1, 's2'), failedCount: 1 };
    two.sync.studios.push({ ...two.sync.studios[0], tenantId: 's2', studioName: 'Studio Two' });
    h.doc = two;
    await h.event();
    expect(details().textContent).toBe('the file exceeds 50 MB · Weddings › June › Ceremony · Studio Two');
    await h.click('Try again');
    expect(h.calls.at(-1)).toEqual(['uploads_retry', { id: 1 }]);
    await h.click('Remove all from the queue');
    await h.click('Remove all from the queue? Click again');
    expect(h.calls.at(-1)).toEqual(['uploads_remove', {}]);
  });

  it('translates the plug-in and update refusals and reads the document again after an update refusal', async () => {
    const h = harness('pl');
    await h.page.start();
    h.handlers.set('plugin_install', () => {
      throw 'lightroom-running';
    });
    await h.click('Zainstaluj wtyczkę');
    expect(h.toast().textContent).toContain('Zamknij Lightrooma i spróbuj ponownie.');

    const ready = sample();
    ready.update = { phase: 'ready', version: '0.4.0', checkedAt: null, error: null, automatic: true };
    h.doc = ready;
    await h.event();
    h.handlers.set('update_install', () => {
      throw 'install';
    });
    const before = h.calls.length;
    await h.click('Uruchom ponownie i zaktualizuj');
    expect(h.commands().slice(before)).toEqual(['update_install', 'desktop_state']);
    expect(h.toast().textContent).toContain('Nie udało się zainstalować nowej wersji. Ta dalej działa; spróbuj ponownie.');
  });

  it('reports what detection found', async () => {
    const h = harness();
    await h.page.start();
    h.handlers.set('lightroom_detect', () => ({ state: h.doc, foundApp: false, foundCatalogs: 2, foundPluginDir: true }));
    await h.click('Detect automatically');
    expect(h.toast().textContent).toContain('Found: application no, plug-in folder yes.');
    h.handlers.set('lightroom_detect', () => ({ state: h.doc, foundApp: false, foundCatalogs: 0, foundPluginDir: false }));
    await h.click('Detect automatically');
    expect((h.toast().children[0] as FakeElement).getAttribute('data-tone')).toBe('warn');
    vi.advanceTimersByTime(60_000);
    expect(h.toast().textContent).toContain('Choose the paths manually.');
  });

  it('shows a network failure of the connection check in the section, with no notice', async () => {
    const h = harness();
    await h.page.start();
    const failed = sample();
    failed.account.lastError = 'network';
    h.handlers.set('account_check', () => failed);
    await h.click('Check connection');
    expect(h.root.texts('p')).toContain('The server could not be reached. Try again.');
    expect(h.toast().children).toHaveLength(0);
    h.handlers.set('account_check', () => sample());
    await h.click('Check connection');
    expect(h.toast().textContent).toContain('The connection works.');
  });
});
