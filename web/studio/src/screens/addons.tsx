// Add-ons: the available ones ("calendar", "lightroom", "tip-jar"; others
// marked as coming), installing and removing them (which needs the service),
// and their settings: the tip jar, the download thanks, and the Lightroom
// add-on's plug-in credentials, listed and revoked.
import { Link, useParams } from 'react-router-dom';
import { contracts } from '../contracts';
import { api } from '../paths';
import { dateOf, ErrorNotice, Loaded, NeedsService, useKit, useRead, useSay, useWrite } from './kit';
import { SettingsForm } from './settings_form';

// Whether the studio installed the add-on (false while the list is not read).
export function useAddon(id: string): boolean {
  const list = useRead(contracts.integrations, api.integrations);
  return (list.data ?? []).some((addon) => addon.id === id && addon.installed);
}

export function AddonsScreen() {
  const { addonId } = useParams();
  const say = useSay();
  return (
    <main className="qln-screen">
      <h1>{say({ en: 'Add-ons', pl: 'Dodatki' })}</h1>
      {addonId ? <Addon id={addonId} /> : <AddonList />}
    </main>
  );
}

function AddonList() {
  const say = useSay();
  const list = useRead(contracts.integrations, api.integrations);
  return (
    <Loaded read={list}>
      {(addons) => (
        <ul className="qln-list">
          {addons.map((addon) => (
            <li key={addon.id} data-addon={addon.id}>
              <Link to={`/addons/${addon.id}`}>{addon.name}</Link>{' '}
              {addon.status !== 'available' ? (
                <span className="qln-badge">{say({ en: 'Coming', pl: 'Wkrótce' })}</span>
              ) : (
                addon.installed && <span className="qln-badge">{say({ en: 'Installed', pl: 'Zainstalowany' })}</span>
              )}
            </li>
          ))}
        </ul>
      )}
    </Loaded>
  );
}

function Addon({ id }: { id: string }) {
  const say = useSay();
  const list = useRead(contracts.integrations, api.integrations);
  const install = useWrite(contracts.integration);
  return (
    <Loaded read={list}>
      {(addons) => {
        const addon = addons.find((a) => a.id === id);
        if (!addon) return <p>{say({ en: 'There is no such add-on.', pl: 'Nie ma takiego dodatku.' })}</p>;
        return (
          <section>
            <h2>{addon.name}</h2>
            <NeedsService>
              <button
                type="button"
                disabled={addon.status !== 'available'}
                onClick={() =>
                  install.mutate({ method: 'PUT', path: api.install(id), body: { installed: !addon.installed }, touches: [api.integrations] })
                }
              >
                {addon.installed ? say({ en: 'Remove', pl: 'Usuń' }) : say({ en: 'Install', pl: 'Zainstaluj' })}
              </button>
              <ErrorNotice error={install.error} />
            </NeedsService>
            {addon.installed && id === 'tip-jar' && (
              <SettingsForm title={say({ en: 'Tip jar', pl: 'Napiwki' })} schema={contracts.switchable} path={api.addonSetting('tip-jar')} />
            )}
            {addon.installed && id === 'tip-jar' && (
              <SettingsForm
                title={say({ en: 'Download thanks', pl: 'Podziękowanie za pobranie' })}
                schema={contracts.switchable}
                path={api.addonSetting('download-thanks')}
              />
            )}
            {addon.installed && id === 'lightroom' && <PluginCredentials />}
            {addon.installed && id === 'calendar' && <Link to="/calendar">{say({ en: 'Open the calendar', pl: 'Otwórz kalendarz' })}</Link>}
          </section>
        );
      }}
    </Loaded>
  );
}

// The credentials of the Lightroom plug-in on the person's computers.
function PluginCredentials() {
  const say = useSay();
  const { locale } = useKit();
  const list = useRead(contracts.pluginCredentials, api.pluginCredentials);
  const revoke = useWrite(contracts.pluginCredential);
  return (
    <section>
      <h3>{say({ en: 'Plug-in connections', pl: 'Połączenia wtyczki' })}</h3>
      <Loaded read={list}>
        {(items) => (
          <ul className="qln-list">
            {items.map((c) => (
              <li key={c.id} data-status={c.status}>
                {c.label} · {c.prefix}… · {say({ en: 'last used', pl: 'ostatnio użyte' })} {dateOf(c.lastUsedAt, locale)}{' '}
                {c.status === 'active' ? (
                  <button
                    type="button"
                    onClick={() => revoke.mutate({ method: 'POST', path: api.pluginCredential(c.id), body: { status: 'revoked' }, touches: [api.pluginCredentials] })}
                  >
                    {say({ en: 'Revoke', pl: 'Unieważnij' })}
                  </button>
                ) : (
                  <span className="qln-badge">{say({ en: 'Revoked', pl: 'Unieważnione' })}</span>
                )}
              </li>
            ))}
            {items.length === 0 && <li>{say({ en: 'No plug-in is connected.', pl: 'Żadna wtyczka nie jest połączona.' })}</li>}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={revoke.error} />
    </section>
  );
}
