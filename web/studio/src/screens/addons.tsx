// Add-ons: the available ones ("calendar", "lightroom", "tip-jar"; others
// marked as coming), installing and removing them (which needs the service),
// and their settings: the tip jar, the download thanks, and the Lightroom
// add-on's plug-in credentials, listed and revoked.
import { Link, useParams } from 'react-router-dom';
import { contracts } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { dateOf, ErrorNotice, Loaded, NeedsService, useKit, useRead, useT, useWrite } from './kit';
import { SettingsForm } from './settings_form';

// Whether the studio installed the add-on (false while the list is not read).
export function useAddon(id: string): boolean {
  const list = useRead(reads.integrations());
  return (list.data ?? []).some((addon) => addon.id === id && addon.installed);
}

export function AddonsScreen() {
  const { addonId } = useParams();
  const t = useT();
  return (
    <main className="qln-screen">
      <h1>{t('groupAddons')}</h1>
      {addonId ? <Addon id={addonId} /> : <AddonList />}
    </main>
  );
}

function AddonList() {
  const t = useT();
  const list = useRead(reads.integrations());
  return (
    <Loaded read={list}>
      {(addons) => (
        <ul className="qln-list">
          {addons.map((addon) => (
            <li key={addon.id} data-addon={addon.id}>
              <Link to={`/addons/${addon.id}`}>{addon.name}</Link>{' '}
              {addon.status !== 'available' ? (
                <span className="qln-badge">{t('coming')}</span>
              ) : (
                addon.installed && <span className="qln-badge">{t('installed')}</span>
              )}
            </li>
          ))}
        </ul>
      )}
    </Loaded>
  );
}

function Addon({ id }: { id: string }) {
  const t = useT();
  const list = useRead(reads.integrations());
  const install = useWrite(contracts.integration);
  return (
    <Loaded read={list}>
      {(addons) => {
        const addon = addons.find((a) => a.id === id);
        if (!addon) return <p>{t('noSuchAddon')}</p>;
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
                {addon.installed ? t('remove') : t('install')}
              </button>
              <ErrorNotice error={install.error} />
            </NeedsService>
            {addon.installed && id === 'tip-jar' && (
              <SettingsForm title={t('tipJar')} read={reads.addonSetting('tip-jar')} />
            )}
            {addon.installed && id === 'tip-jar' && (
              <SettingsForm title={t('downloadThanks')} read={reads.addonSetting('download-thanks')} />
            )}
            {addon.installed && id === 'lightroom' && <PluginCredentials />}
            {addon.installed && id === 'calendar' && <Link to="/calendar">{t('openCalendar')}</Link>}
          </section>
        );
      }}
    </Loaded>
  );
}

// The credentials of the Lightroom plug-in on the person's computers.
function PluginCredentials() {
  const t = useT();
  const { locale } = useKit();
  const list = useRead(reads.pluginCredentials());
  const revoke = useWrite(contracts.pluginCredential);
  return (
    <section>
      <h3>{t('pluginConnections')}</h3>
      <Loaded read={list}>
        {(items) => (
          <ul className="qln-list">
            {items.map((c) => (
              <li key={c.id} data-status={c.status}>
                {c.label} · {c.prefix}… · {t('lastUsed', { date: dateOf(c.lastUsedAt, locale) })}{' '}
                {c.status === 'active' ? (
                  <button
                    type="button"
                    onClick={() => revoke.mutate({ method: 'POST', path: api.pluginCredential(c.id), body: { status: 'revoked' }, touches: [api.pluginCredentials] })}
                  >
                    {t('revoke')}
                  </button>
                ) : (
                  <span className="qln-badge">{t('revoked')}</span>
                )}
              </li>
            ))}
            {items.length === 0 && <li>{t('noPlugin')}</li>}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={revoke.error} />
    </section>
  );
}
