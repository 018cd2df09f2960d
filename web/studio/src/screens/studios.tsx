// "/studios": every studio of the person; switching opens the chosen one, and
// a new studio is opened as soon as it is made (its onboarding comes first).
import { useState } from 'react';
import { ApiError } from '../client';
import { contracts } from '../contracts';
import { api as families, paths } from '../paths';
import { reads } from '../reads';
import { Badge, Button, Card, ListRow, Notice, PageHeader } from '../ui';
import { TextForm } from './common';
import { ErrorNotice, Loaded, roleName, useKit, useRead, useT, useWrite } from './kit';

export function Studios() {
  const t = useT();
  const { api } = useKit();
  const memberships = useRead(reads.memberships());
  const session = useRead(reads.session());
  const create = useWrite(contracts.studio);
  const [refused, setRefused] = useState<unknown>(null);
  const [made, setMade] = useState<string | null>(null);
  const open = async (tenantId: string, slug: string) => {
    setRefused(null);
    try {
      await api.call(contracts.session, { method: 'POST', path: paths.switchStudio, body: { json: { tenantId } } });
      window.location.assign(`/s/${slug}/`);
    } catch (error) {
      // The list stays, with what went wrong.
      setRefused(error);
    }
  };
  return (
    <main className="qln-page">
      <PageHeader title={t('studios')} subtitle={t('studiosLead')} />
      <div className="qln-stack qln-narrow">
        <Loaded read={memberships}>
          {(list) => (
            <Card>
              <ul className="qln-list">
                {list.map((m) => (
                  <ListRow
                    key={m.tenantId}
                    title={m.studioName}
                    meta={roleName(t, m.role)}
                    badges={m.tenantId === session.data?.tenantId ? <Badge tone="success">{t('current')}</Badge> : undefined}
                    actions={
                      m.tenantId !== session.data?.tenantId && (
                        <Button small onClick={() => void open(m.tenantId, m.slug)}>
                          {t('switchTo')}
                        </Button>
                      )
                    }
                  />
                ))}
              </ul>
            </Card>
          )}
        </Loaded>
        <Card title={t('newStudio')}>
          <TextForm
            name="studio-name"
            field={t('newStudioName')}
            action={t('newStudio')}
            submit={(studioName) =>
              create.mutate(
                { method: 'POST', path: families.studios, body: { studioName }, touches: [paths.memberships] },
                {
                  onSuccess: (studio) => {
                    setMade(studio.studioName);
                    void open(studio.tenantId, studio.slug);
                  },
                },
              )
            }
          />
          {made && refused instanceof ApiError && refused.code === 'FORBIDDEN' ? (
            <Notice>{t('notYetHere', { name: made })}</Notice>
          ) : (
            <ErrorNotice error={create.error ?? refused} />
          )}
        </Card>
      </div>
    </main>
  );
}
