// The studio's public card: its name and headline, a few photographs (up to
// six) and an avatar. It needs the service: offline it is wrapped.
import { contracts } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { Button, Card as Section, Empty, ListRow, PageHeader } from '../ui';
import { FileField } from '../controls';
import { ErrorNotice, Loaded, NeedsService, useRead, useT, useWrite } from './kit';

export const CARD_PHOTOS = 6;

export function CardScreen() {
  const t = useT();
  return (
    <main className="qln-page">
      <PageHeader title={t('card')} subtitle={t('cardLead')} />
      <NeedsService>
        <Card />
      </NeedsService>
    </main>
  );
}

function Card() {
  const t = useT();
  const card = useRead(reads.card());
  const write = useWrite(contracts.card);
  const touches = [api.card];
  const image = async (method: 'POST' | 'PUT', path: string, file: File | undefined) => {
    if (file) write.mutate({ method, path, bytes: { data: await file.arrayBuffer(), contentType: file.type }, touches });
  };
  return (
    <Loaded read={card}>
      {(c) => (
        <div className="qln-stack qln-narrow">
          <Section title={c.displayName} lead={c.headline ?? undefined}>
            <div className="qln-form__fields">
              <FileField label={t('avatarFile')} accept="image/jpeg,image/png,image/webp" onChange={(e) => void image('PUT', api.cardAvatar, e.target.files?.[0])} />
            </div>
            {c.hasAvatar && (
              <div className="qln-form__actions">
                <Button variant="quiet" onClick={() => write.mutate({ method: 'DELETE', path: api.cardAvatar, touches })}>
                  {t('removeAvatar')}
                </Button>
              </div>
            )}
          </Section>
          <Section title={t('photographs')} lead={t('cardPhotosLead', { count: CARD_PHOTOS })}>
            {c.photos.length === 0 ? (
              <Empty title={t('noCardPhotos')} />
            ) : (
              <ul className="qln-list">
                {c.photos.map((photo) => (
                  <ListRow
                    key={photo.id}
                    title={t('cardPhoto', { position: photo.position })}
                    actions={
                      <Button small variant="quiet" onClick={() => write.mutate({ method: 'DELETE', path: api.cardPhoto(photo.id), touches })}>
                        {t('remove')}
                      </Button>
                    }
                  />
                ))}
              </ul>
            )}
            <div className="qln-form__fields">
              <FileField
                label={t('cardPhotoFile')}
                accept="image/jpeg,image/png,image/webp"
                disabled={c.photos.length >= CARD_PHOTOS}
                onChange={(e) => void image('POST', api.cardPhotos, e.target.files?.[0])}
              />
            </div>
          </Section>
          <ErrorNotice error={write.error} />
        </div>
      )}
    </Loaded>
  );
}
