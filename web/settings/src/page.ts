// The settings page: draws the desktop-state document in seven sections and
// calls the program's commands. It keeps nothing but what is on screen.
import { makeEl, type Child, type Doc, type El } from './dom';
import { bytes, day, moment } from './format';
import { known, type Preferences } from './language';
import type { DesktopState, DetectResult, FailedItem, StudioSync } from './state';
import {
  accountErrors,
  journalErrors,
  levels,
  syncErrors,
  t,
  tiers,
  uploadErrors,
  verbs,
  word,
  type Lang,
  type TextKey,
} from './texts';

export const stateChanged = 'desktop-state-changed';
// An information notice leaves after this long; warnings and errors stay.
export const infoLifetimeMs = 8000;

export interface Ipc {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: () => void): unknown;
}

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface PageEnv {
  doc: Doc;
  body: HTMLElement;
  root: HTMLElement;
  ipc: Ipc;
  lang: Lang;
  timers: Timers;
  // The element that has the keyboard focus.
  focused(): Element | null;
  readPreferences(): unknown;
  writePreferences(preferences: Preferences): void;
  applyTheme(): void;
  reload(): void;
}

export type Tone = 'info' | 'warn' | 'error';
export interface Notice {
  tone: Tone;
  text: string;
}

type Armed = 'disconnect' | 'rebuild' | 'pluginRemove' | 'partial' | 'all' | 'uploads-remove';
type PathKind = 'lightroomApp' | 'pluginDir' | 'exportDir' | 'cacheDir';

function refusalText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export function createPage(env: PageEnv) {
  const { lang, ipc } = env;
  const el: El = makeEl(env.doc);
  const tx = (key: TextKey, values?: Record<string, string | number>) => t(lang, key, values);

  let state: DesktopState | null = null;
  let notice: Notice | null = null;
  let shown: Notice | null = null;
  let timer: unknown = null;
  let armed: Armed | null = null;
  const toasts = el('div', { class: 'dsk-toasts' });

  // ---------------------------------------------------------------------
  // Notices

  function dismiss() {
    if (timer !== null) env.timers.clear(timer);
    timer = null;
    notice = null;
    shown = null;
    toasts.replaceChildren();
  }

  function drawNotice() {
    if (notice === shown) return;
    if (timer !== null) env.timers.clear(timer);
    timer = null;
    shown = notice;
    if (!notice) {
      toasts.replaceChildren();
      return;
    }
    const loud = notice.tone === 'error' || notice.tone === 'warn';
    toasts.replaceChildren(
      el(
        'div',
        { class: 'qln-toast dsk-toast', 'data-tone': notice.tone, role: loud ? 'alert' : 'status' },
        el('span', {}, notice.text),
        button(tx('dismiss'), 'quiet', dismiss),
      ),
    );
    if (!loud) {
      const mine = notice;
      timer = env.timers.set(() => {
        if (notice === mine) dismiss();
      }, infoLifetimeMs);
    }
  }

  // ---------------------------------------------------------------------
  // Calling commands

  async function run(
    command: string,
    args: Record<string, unknown> = {},
    after?: (answer: unknown) => Notice | null,
  ): Promise<void> {
    try {
      const answer = await ipc.invoke(command, args);
      if (answer !== null && answer !== undefined) {
        const wrapped = answer as Partial<DetectResult>;
        state = (wrapped.state ?? answer) as DesktopState;
      }
      notice = after ? after(answer) : null;
    } catch (error) {
      notice = { tone: 'error', text: refusalText(error) };
    }
    armed = null;
    render();
  }

  async function pluginAction(command: string, success: TextKey): Promise<void> {
    try {
      state = (await ipc.invoke(command, {})) as DesktopState;
      notice = { tone: 'info', text: tx(success) };
    } catch (error) {
      const text = refusalText(error);
      const known: Record<string, TextKey> = {
        'lightroom-running': 'lightroomRunning',
        'lightroom-not-found': 'lightroomNotFound',
      };
      notice = { tone: 'error', text: known[text] ? tx(known[text]) : text };
    }
    armed = null;
    render();
  }

  async function updateAction(command: string): Promise<void> {
    try {
      state = (await ipc.invoke(command, {})) as DesktopState;
      notice = null;
    } catch (error) {
      const text = refusalText(error);
      const known: Record<string, TextKey> = { 'nothing-ready': 'nothingReady', install: 'installFailed' };
      notice = { tone: 'error', text: known[text] ? tx(known[text]) : text };
      try {
        state = (await ipc.invoke('desktop_state', {})) as DesktopState;
      } catch {
        // The previous document stays.
      }
    }
    armed = null;
    render();
  }

  function twoStep(name: Armed, action: () => void) {
    return () => {
      if (armed === name) {
        action();
        return;
      }
      armed = name;
      render();
    };
  }

  async function refresh(): Promise<void> {
    let answer: DesktopState;
    try {
      answer = (await ipc.invoke('desktop_state', {})) as DesktopState;
    } catch {
      return;
    }
    state = answer;
    const chosen = { locale: answer.settings?.language ?? null, theme: answer.settings?.theme ?? null };
    const before = known(env.readPreferences());
    env.writePreferences(chosen);
    if (chosen.theme !== before.theme) env.applyTheme();
    if (chosen.locale !== before.locale) {
      env.reload();
      return;
    }
    const focus = env.focused();
    const tag = focus?.tagName?.toLowerCase();
    if (tag === 'input' || tag === 'select' || tag === 'textarea') return;
    render();
  }

  // ---------------------------------------------------------------------
  // Pieces

  function button(text: string, variant: string, onClick: () => void, extra: Record<string, unknown> = {}) {
    return el(
      'button',
      { type: 'button', class: `qln-button qln-button--${variant}`, onclick: onClick, ...extra },
      text,
    );
  }

  function note(text: string, props: Record<string, unknown> = {}) {
    return el('p', { class: 'dsk-note', ...props }, text);
  }

  function section(heading: string, ...children: Child[]) {
    return el('section', { class: 'dsk-section' }, el('h2', {}, heading), ...children);
  }

  function row(label: Child, values: Child[], actions: Child[]) {
    return el(
      'div',
      { class: 'dsk-row' },
      el('div', {}, el('div', { class: 'dsk-row__label' }, label), ...values),
      el('div', { class: 'dsk-row__actions' }, ...actions),
    );
  }

  function value(text: string, props: Record<string, unknown> = {}) {
    return el('div', { class: 'dsk-row__value', ...props }, text);
  }

  function pathRow(label: string, path: string | null, kind: PathKind) {
    return row(
      label,
      [path ? value(path) : value(tx('notSet'), { 'data-empty': 'true' })],
      [
        button(path ? tx('change') : tx('choose'), 'secondary', () => void run('settings_pick_path', { kind })),
        path ? button(tx('remove'), 'quiet', () => void run('settings_clear_path', { kind })) : null,
      ],
    );
  }

  function numberField(id: string, label: string, min: number, max: number, current: number, key: string) {
    const input = el('input', {
      id,
      class: 'qln-control dsk-number',
      type: 'number',
      min: String(min),
      max: String(max),
      value: String(current),
    }) as HTMLInputElement;
    input.addEventListener('change', () => {
      const number = Number.parseInt(input.value, 10);
      if (Number.isNaN(number)) return;
      void run('settings_update', { patch: { [key]: number } });
    });
    return el('div', { class: 'qln-field' }, el('label', { class: 'qln-field__label', for: id }, label), input);
  }

  // ---------------------------------------------------------------------
  // Sections

  function accountSection(doc: DesktopState) {
    const { account, pending, lastError } = doc.account;
    const errorNote = lastError
      ? note(word(lang, accountErrors, lastError, 'unexpected'), { 'data-tone': 'error', role: 'alert' })
      : null;
    if (!account) {
      return section(
        tx('account'),
        el('p', { class: 'dsk-section__lead' }, tx('accountLead')),
        errorNote,
        pending ? note(tx('finishInBrowser'), { role: 'status' }) : null,
        el(
          'div',
          { class: 'dsk-inline' },
          button(pending ? tx('openBrowserAgain') : tx('connectAccount'), 'primary', () => void run('account_connect')),
        ),
      );
    }
    const studios = account.studios ?? [];
    return section(
      tx('account'),
      el(
        'div',
        { class: 'dsk-block' },
        el('div', { class: 'dsk-row__label' }, account.displayName || account.email),
        value(account.email),
        value(tx('connectedUntil', { date: day(lang, account.deviceExpiresAt) })),
      ),
      el(
        'div',
        { class: 'dsk-block' },
        el('div', { class: 'dsk-row__label' }, tx('studios')),
        studios.length === 0
          ? value(tx('noStudios'), { 'data-empty': 'true' })
          : el('ul', { class: 'dsk-list' }, ...studios.map((studio) => el('li', {}, studio.studioName))),
      ),
      errorNote,
      el(
        'div',
        { class: 'dsk-inline' },
        button(tx('checkConnection'), 'secondary', () =>
          void run('account_check', {}, (answer) => {
            const checked = answer as DesktopState;
            return checked.account.account && !checked.account.lastError
              ? { tone: 'info', text: tx('connectionWorks') }
              : null;
          }),
        ),
        armed === 'disconnect'
          ? button(tx('sure'), 'danger', twoStep('disconnect', () => void run('account_disconnect')))
          : button(tx('disconnect'), 'quiet', twoStep('disconnect', () => void run('account_disconnect'))),
      ),
    );
  }

  function studioStatus(studio: StudioSync, running: boolean): string {
    if (studio.lastError) return word(lang, syncErrors, studio.lastError, 'server');
    const owed = studio.counts.staleCore + studio.counts.staleDeep;
    if (studio.cursor === null || !studio.fullSyncedAt) {
      return running ? tx('firstDownload', { count: owed }) : tx('waitingFirstDownload');
    }
    if (owed > 0) return tx('fetchingDetails', { count: owed });
    return tx('upToDate');
  }

  function syncSection(doc: DesktopState) {
    const { running, studios } = doc.sync;
    const journal = doc.journal;
    const list =
      studios.length === 0
        ? note(tx('noStudiosToSync'))
        : el(
            'ul',
            { class: 'dsk-list', 'aria-live': 'polite' },
            ...studios.map((studio) => {
              const facts = [
                studio.lastOkAt ? tx('lastAt', { moment: moment(lang, studio.lastOkAt) }) : null,
                tx('photos', { count: studio.counts.media }),
                studio.filesPending > 0 ? tx('filesToDownload', { count: studio.filesPending }) : null,
              ].filter((fact): fact is string => fact !== null);
              return el(
                'li',
                {},
                el('div', { class: 'dsk-row__label' }, studio.studioName),
                value(studioStatus(studio, running), { 'data-tone': studio.lastError ? 'error' : null }),
                value(facts.join(' · ')),
              );
            }),
          );
    const journalNotes: Child[] = [];
    if (journal.pending > 0 || journal.failed.length > 0) {
      if (journal.pending > 0) journalNotes.push(note(tx('changesWaiting', { count: journal.pending }), { role: 'status' }));
      if (journal.failed.length > 0) {
        journalNotes.push(
          el('div', { class: 'dsk-row__label' }, tx('couldNotBeSent')),
          el(
            'ul',
            { class: 'dsk-list' },
            ...journal.failed.map((operation) =>
              el(
                'li',
                { 'data-tone': 'error' },
                [
                  moment(lang, operation.editedAt),
                  verbs[operation.method]?.[lang] ?? operation.method,
                  word(lang, journalErrors, operation.error, 'refused'),
                ].join(' · '),
              ),
            ),
          ),
          button(tx('clearList'), 'quiet', () => void run('journal_dismiss')),
        );
      }
    }
    return section(
      tx('sync'),
      el('p', { class: 'dsk-section__lead' }, tx('syncLead')),
      list,
      ...journalNotes,
      el(
        'div',
        { class: 'dsk-inline' },
        button(running ? tx('syncing') : tx('syncNow'), 'secondary', () => void run('sync_now')),
        button(
          armed === 'rebuild' ? tx('rebuildArmed') : tx('rebuild'),
          'quiet',
          twoStep('rebuild', () => void run('sync_rebuild')),
        ),
      ),
    );
  }

  function pluginRow(doc: DesktopState) {
    const plugin = doc.plugin;
    const installed = plugin.installed ?? '?';
    const values: Child[] = [];
    const actions: Child[] = [];
    const install = (key: TextKey, variant: string) =>
      button(tx(key), variant, () => void pluginAction('plugin_install', 'pluginInstalled'));
    if (plugin.modulesDir === null) {
      values.push(value(tx('pluginNoLightroom', { bundled: plugin.bundled })));
    } else if (plugin.copy === 'none') {
      values.push(value(tx('pluginNotInstalled', { bundled: plugin.bundled })), value(tx('pluginTwoCopies')));
      actions.push(install('installPlugin', 'primary'));
    } else if (plugin.copy === 'foreign') {
      values.push(value(tx('pluginForeign', { installed, bundled: plugin.bundled })));
    } else if (plugin.updateWaiting && plugin.lightroomRunning) {
      values.push(value(tx('pluginWaitsForClose', { installed, bundled: plugin.bundled })));
      actions.push(install('updateNow', 'secondary'));
    } else if (plugin.updateWaiting) {
      values.push(value(tx('pluginWaiting', { installed, bundled: plugin.bundled })));
      actions.push(install('updateNow', 'secondary'));
    } else {
      values.push(value(tx('pluginCurrent', { installed: plugin.installed ?? '' })));
    }
    if (plugin.copy === 'ours') {
      actions.push(
        button(
          armed === 'pluginRemove' ? tx('removePluginArmed') : tx('removePlugin'),
          'quiet',
          twoStep('pluginRemove', () => void pluginAction('plugin_remove', 'pluginRemoved')),
        ),
      );
    }
    return row(tx('plugin'), values, actions);
  }

  function lightroomSection(doc: DesktopState) {
    return section(
      tx('lightroom'),
      el('p', { class: 'dsk-section__lead' }, tx('lightroomLead')),
      pathRow(tx('lightroomApp'), doc.settings.lightroomApp, 'lightroomApp'),
      pathRow(tx('pluginFolder'), doc.settings.pluginDir, 'pluginDir'),
      pluginRow(doc),
      el(
        'div',
        { class: 'dsk-inline' },
        button(tx('detect'), 'secondary', () =>
          void run('lightroom_detect', {}, (answer) => {
            const found = answer as DetectResult;
            if (found.foundApp || found.foundPluginDir) {
              return {
                tone: 'info',
                text: tx('detected', {
                  app: found.foundApp ? tx('yes') : tx('no'),
                  folder: found.foundPluginDir ? tx('yes') : tx('no'),
                }),
              };
            }
            return { tone: 'warn', text: tx('detectedNothing') };
          }),
        ),
      ),
    );
  }

  function foldersSection(doc: DesktopState) {
    return section(tx('folders'), pathRow(tx('exportFolder'), doc.settings.exportDir, 'exportDir'));
  }

  function clearButton(name: 'partial' | 'all', key: TextKey, includeThumbs: boolean) {
    const action = () =>
      void run('cache_clear', { includeThumbs }, () => ({ tone: 'info', text: tx('cacheCleared') }));
    return armed === name
      ? button(tx('sure'), 'danger', twoStep(name, action))
      : button(tx(key), 'secondary', twoStep(name, action));
  }

  function cacheSection(doc: DesktopState) {
    const cache = doc.cache;
    const level = doc.settings.cacheLevel;
    return section(
      tx('cache'),
      el('p', { class: 'dsk-section__lead' }, tx('cacheLead')),
      row(
        tx('location'),
        [value(cache.dir)],
        [
          button(tx('change'), 'secondary', () => void run('settings_pick_path', { kind: 'cacheDir' })),
          cache.isDefault
            ? null
            : button(tx('useDefault'), 'quiet', () => void run('settings_clear_path', { kind: 'cacheDir' })),
        ],
      ),
      cache.available ? null : note(tx('cacheUnavailable'), { 'data-tone': 'warn' }),
      cache.isDefault ? null : note(tx('cacheMoveNote')),
      el('div', { class: 'dsk-row__label' }, tx('keepLocally')),
      el(
        'fieldset',
        { class: 'qln-segmented' },
        el('legend', { class: 'qln-visually-hidden' }, tx('cacheLevel')),
        ...['thumbs', 'previews', 'originals'].map((option) =>
          el(
            'button',
            {
              type: 'button',
              class: 'qln-segmented__option',
              'aria-pressed': option === level ? 'true' : 'false',
              onclick: () => void run('settings_update', { patch: { cacheLevel: option } }),
            },
            levels[option][lang],
          ),
        ),
      ),
      numberField('limit', tx('spaceLimit'), 1, 4000, doc.settings.cacheLimitGb, 'cacheLimitGb'),
      note(tx('thumbsNotCounted')),
      el(
        'table',
        { class: 'dsk-usage' },
        el(
          'tbody',
          {},
          ...cache.tiers.map((tier) =>
            el(
              'tr',
              {},
              el('th', { scope: 'row' }, tiers[tier.tier]?.[lang] ?? tier.tier),
              el('td', {}, tx('files', { count: tier.files })),
              el('td', {}, bytes(lang, tier.bytes)),
            ),
          ),
        ),
        el(
          'tfoot',
          {},
          el('tr', {}, el('th', { scope: 'row' }, tx('total')), el('td', {}), el('td', {}, bytes(lang, cache.totalBytes))),
        ),
      ),
      el(
        'div',
        { class: 'dsk-inline' },
        clearButton('partial', 'clearPreviews', false),
        clearButton('all', 'clearEverything', true),
        button(tx('showFolder'), 'quiet', () => void run('reveal', { target: 'cache' })),
      ),
    );
  }

  function failedRow(item: FailedItem, studioNames: Map<string, string> | null) {
    const details = [
      word(lang, uploadErrors, item.error ?? 'refused', 'refused'),
      item.place,
      studioNames ? (studioNames.get(item.studioId) ?? null) : null,
    ].filter((part): part is string => Boolean(part));
    return row(
      item.fileName,
      [value(details.join(' · '), { 'data-tone': 'error' })],
      [
        button(tx('tryAgain'), 'quiet', () => void run('uploads_retry', { id: item.id })),
        button(tx('removeFromQueue'), 'quiet', () => void run('uploads_remove', { id: item.id })),
      ],
    );
  }

  function uploadsSection(doc: DesktopState) {
    const uploads = doc.uploads;
    const status = uploads.paused
      ? uploads.waiting > 0
        ? tx('pausedWaiting', { count: uploads.waiting })
        : tx('pausedEmpty')
      : uploads.waiting > 0
        ? tx('inQueue', { count: uploads.waiting })
        : tx('nothingWaiting');
    const failed: Child[] = [];
    if (uploads.failedCount > 0) {
      const studioNames =
        doc.sync.studios.length > 1 ? new Map(doc.sync.studios.map((s) => [s.tenantId, s.studioName])) : null;
      failed.push(
        el('div', { class: 'dsk-row__label' }, tx('notSent', { count: uploads.failedCount })),
        el('div', { 'aria-live': 'polite' }, ...uploads.failed.map((item) => failedRow(item, studioNames))),
        uploads.failedCount > uploads.failed.length
          ? note(tx('andMore', { count: uploads.failedCount - uploads.failed.length }))
          : null,
        el(
          'div',
          { class: 'dsk-inline' },
          button(tx('tryAll'), 'secondary', () => void run('uploads_retry')),
          button(
            armed === 'uploads-remove' ? tx('removeAllArmed') : tx('removeAll'),
            'quiet',
            twoStep('uploads-remove', () => void run('uploads_remove')),
          ),
        ),
      );
    }
    return section(
      tx('uploads'),
      row(
        tx('sendingPhotos'),
        [note(status, { role: 'status', 'data-tone': uploads.paused ? 'warn' : null })],
        [
          button(uploads.paused ? tx('resume') : tx('pause'), uploads.paused ? 'primary' : 'secondary', () =>
            void run('settings_update', { patch: { uploadsPaused: !uploads.paused } }),
          ),
        ],
      ),
      ...failed,
      numberField('concurrency', tx('parallel'), 1, 8, doc.settings.uploadConcurrency, 'uploadConcurrency'),
    );
  }

  function updateRow(doc: DesktopState) {
    const update = doc.update;
    const current = doc.app.version;
    const values: Child[] = [];
    let action: HTMLElement;
    if (update.phase === 'ready' || update.phase === 'installing') {
      values.push(value(tx('updateReady', { version: update.version ?? '', current })));
      if (update.error === 'install') values.push(value(tx('installFailed')));
      else if (doc.uploads.waiting > 0 && !doc.uploads.paused) values.push(value(tx('queueWaitsForRestart')));
      const installing = update.phase === 'installing';
      action = button(installing ? tx('restarting') : tx('restartAndUpdate'), 'primary', () => void updateAction('update_install'), {
        disabled: installing,
      });
    } else if (update.phase === 'downloading' || update.phase === 'checking') {
      values.push(
        value(
          update.phase === 'checking' ? tx('checking') : tx('downloading', { version: update.version ?? '', current }),
        ),
      );
      action = button(tx('checkNow'), 'secondary', () => void updateAction('update_check'), { disabled: true });
    } else {
      let text: string;
      if (update.error === 'check') text = tx('checkFailed');
      else if (update.error === 'download') text = tx('downloadFailed');
      else if (update.checkedAt) text = tx('currentChecked', { current, moment: moment(lang, update.checkedAt) });
      else text = tx('notChecked', { current });
      values.push(value(text));
      if (update.automatic) values.push(value(tx('automatic')));
      action = button(tx('checkNow'), 'secondary', () => void updateAction('update_check'));
    }
    return row(tx('updates'), values, [action]);
  }

  function applicationSection(doc: DesktopState) {
    const catalog = doc.catalog;
    return section(
      tx('application'),
      updateRow(doc),
      row(
        tx('localCatalog'),
        [
          value(catalog.path),
          value(
            `${bytes(lang, catalog.bytes)} · ${tx('schema')} ${catalog.schemaVersion} · ${tx('appVersion')} ${doc.app.version}`,
          ),
        ],
        [button(tx('showFolder'), 'quiet', () => void run('reveal', { target: 'data' }))],
      ),
    );
  }

  // ---------------------------------------------------------------------

  function render() {
    if (!state) {
      env.root.replaceChildren(
        el('p', { class: 'dsk-note', 'data-tone': notice ? notice.tone : null }, notice ? notice.text : tx('placeholder')),
      );
      return;
    }
    drawNotice();
    const doc = state;
    const sections = [
      el('h1', {}, tx('title')),
      accountSection(doc),
      doc.account.account ? syncSection(doc) : null,
      lightroomSection(doc),
      foldersSection(doc),
      cacheSection(doc),
      uploadsSection(doc),
      applicationSection(doc),
    ].filter((part): part is HTMLElement => part !== null);
    env.root.replaceChildren(...sections);
  }

  async function start(): Promise<void> {
    env.body.appendChild(toasts);
    await ipc.listen(stateChanged, () => void refresh());
    await run('desktop_state');
  }

  return { start, refresh, render, toasts, state: () => state, notice: () => notice };
}
