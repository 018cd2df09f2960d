// Add-ons: the available ones ("calendar", "lightroom", "tip-jar"; others
// marked as coming), installing and removing them (which needs the service),
// and their settings: the tip jar, the download thanks, and the Lightroom
// add-on's plug-in credentials, listed and revoked.
import { Link, useParams } from 'react-router-dom';
import { contracts } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { Badge, Button, Card, Empty, ListRow, PageHeader } from '../ui';
import { dateOf, ErrorNotice, Loaded, NeedsService, useKit, useRead, useT, useWrite } from './kit';
import { Trail } from './common';
import { SettingsForm } from './settings_form';

// Whether the studio installed the add-on (false while the list is not read).
export function useAddon(id: string): boolean {
  const list = useRead(reads.integrations());
  return (list.data ?? []).some((addon) => addon.id === id && addon.installed);
}

export function AddonsScreen() {
  const { addonId } = useParams();
  return (
    <main className="qln-page">
      {addonId ? <Addon id={addonId} /> : <AddonList />}
    </main>
  );
}

function AddonList() {
  const t = useT();
  const list = useRead(reads.integrations());
  return (
    <>
      <PageHeader title={t('groupAddons')} subtitle={t('addonsLead')} />
      <Loaded read={list}>
        {(addons) => (
          <Card>
            <ul className="qln-list">
              {addons.map((addon) => (
                <ListRow
                  key={addon.id}
                  data-addon={addon.id}
                  title={<Link to={`/addons/${addon.id}`}>{addon.name}</Link>}
                  badges={
                    addon.status !== 'available' ? <Badge>{t('coming')}</Badge> : addon.installed ? <Badge tone="success">{t('installed')}</Badge> : undefined
                  }
                />
              ))}
            </ul>
          </Card>
        )}
      </Loaded>
    </>
  );
}

function Addon({ id }: { id: string }) {
  const t = useT();
  const list = useRead(reads.integrations());
  const install = useWrite(contracts.integration);
  const trail = (
    <Trail steps={[['/addons', t('groupAddons')]]} />
  );
  return (
    <Loaded read={list}>
      {(addons) => {
        const addon = addons.find((a) => a.id === id);
        if (!addon)
          return (
            <>
              <PageHeader trail={trail} title={t('groupAddons')} />
              <Empty title={t('noSuchAddon')} />
            </>
          );
        return (
          <>
            <PageHeader
              trail={trail}
              title={addon.name}
              mark={addon.installed ? <Badge tone="success">{t('installed')}</Badge> : addon.status !== 'available' ? <Badge>{t('coming')}</Badge> : undefined}
            />
            <div className="qln-stack qln-narrow">
              <NeedsService>
                <Card>
                  <div className="qln-form__actions">
                    <Button
                      variant={addon.installed ? 'danger' : 'primary'}
                      disabled={addon.status !== 'available'}
                      onClick={() =>
                        install.mutate({ method: 'PUT', path: api.install(id), body: { installed: !addon.installed }, touches: [api.integrations] })
                      }
                    >
                      {addon.installed ? t('remove') : t('install')}
                    </Button>
                    {addon.installed && id === 'calendar' && <Link to="/calendar">{t('openCalendar')}</Link>}
                  </div>
                  <ErrorNotice error={install.error} />
                </Card>
              </NeedsService>
              {addon.installed && id === 'tip-jar' && <SettingsForm title={t('tipJar')} read={reads.addonSetting('tip-jar')} />}
              {addon.installed && id === 'tip-jar' && <SettingsForm title={t('downloadThanks')} read={reads.addonSetting('download-thanks')} />}
              {addon.installed && id === 'lightroom' && <PluginCredentials />}
            </div>
          </>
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
    <Card title={t('pluginConnections')}>
      <Loaded read={list}>
        {(items) =>
          items.length === 0 ? (
            <Empty title={t('noPlugin')} />
          ) : (
            <ul className="qln-list">
              {items.map((c) => (
                <ListRow
                  key={c.id}
                  data-status={c.status}
                  title={c.label}
                  meta={`${c.prefix}… · ${t('lastUsed', { date: dateOf(c.lastUsedAt, locale) })}`}
                  badges={c.status === 'active' ? undefined : <Badge>{t('revoked')}</Badge>}
                  actions={
                    c.status === 'active' && (
                      <Button
                        small
                        variant="danger"
                        onClick={() => revoke.mutate({ method: 'POST', path: api.pluginCredential(c.id), body: { status: 'revoked' }, touches: [api.pluginCredentials] })}
                      >
                        {t('revoke')}
                      </Button>
                    )
                  }
                />
              ))}
            </ul>
          )
        }
      </Loaded>
      <ErrorNotice error={revoke.error} />
    </Card>
  );
}
