// The studio's public card: its name and headline, a few photographs (up to
// six) and an avatar. It needs the service: offline it is wrapped.
import { contracts } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { ErrorNotice, Field, Loaded, NeedsService, useRead, useT, useWrite } from './kit';

export const CARD_PHOTOS = 6;

export function CardScreen() {
  const t = useT();
  return (
    <main className="qln-screen">
      <h1>{t('card')}</h1>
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
        <>
          <p>
            <strong>{c.displayName}</strong> {c.headline ?? ''}
          </p>
          <section>
            <h2>{t('avatar')}</h2>
            <Field label={t('avatarFile')}>
              <input type="file" accept="image/jpeg,image/png,image/webp" onChange={(e) => void image('PUT', api.cardAvatar, e.target.files?.[0])} />
            </Field>
            {c.hasAvatar && (
              <button type="button" onClick={() => write.mutate({ method: 'DELETE', path: api.cardAvatar, touches })}>
                {t('removeAvatar')}
              </button>
            )}
          </section>
          <section>
            <h2>{t('photographs')}</h2>
            <ul className="qln-list">
              {c.photos.map((photo) => (
                <li key={photo.id}>
                  {photo.position}.{' '}
                  <button type="button" onClick={() => write.mutate({ method: 'DELETE', path: api.cardPhoto(photo.id), touches })}>
                    {t('remove')}
                  </button>
                </li>
              ))}
            </ul>
            <Field label={t('cardPhotoFile')}>
              <input
                type="file"
                accept="image/jpeg,image/png,image/webp"
                disabled={c.photos.length >= CARD_PHOTOS}
                onChange={(e) => void image('POST', api.cardPhotos, e.target.files?.[0])}
              />
            </Field>
          </section>
          <ErrorNotice error={write.error} />
        </>
      )}
    </Loaded>
  );
}
