// The studio's public card: its name and headline, a few photographs (up to
// six) and an avatar. It needs the service: offline it is wrapped.
import { contracts } from '../contracts';
import { api } from '../paths';
import { ErrorNotice, Loaded, NeedsService, useRead, useSay, useWrite } from './kit';

export const CARD_PHOTOS = 6;

export function CardScreen() {
  const say = useSay();
  return (
    <main className="qln-screen">
      <h1>{say({ en: 'Studio card', pl: 'Wizytówka studia' })}</h1>
      <NeedsService>
        <Card />
      </NeedsService>
    </main>
  );
}

function Card() {
  const say = useSay();
  const card = useRead(contracts.card, api.card);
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
            <h2>{say({ en: 'Avatar', pl: 'Awatar' })}</h2>
            <input type="file" accept="image/jpeg,image/png,image/webp" onChange={(e) => void image('PUT', api.cardAvatar, e.target.files?.[0])} />
            {c.hasAvatar && (
              <button type="button" onClick={() => write.mutate({ method: 'DELETE', path: api.cardAvatar, touches })}>
                {say({ en: 'Remove avatar', pl: 'Usuń awatar' })}
              </button>
            )}
          </section>
          <section>
            <h2>{say({ en: 'Photographs', pl: 'Zdjęcia' })}</h2>
            <ul className="qln-list">
              {c.photos.map((photo) => (
                <li key={photo.id}>
                  {photo.position}.{' '}
                  <button type="button" onClick={() => write.mutate({ method: 'DELETE', path: api.cardPhoto(photo.id), touches })}>
                    {say({ en: 'Remove', pl: 'Usuń' })}
                  </button>
                </li>
              ))}
            </ul>
            <input
              type="file"
              accept="image/jpeg,image/png,image/webp"
              disabled={c.photos.length >= CARD_PHOTOS}
              onChange={(e) => void image('POST', api.cardPhotos, e.target.files?.[0])}
            />
          </section>
          <ErrorNotice error={write.error} />
        </>
      )}
    </Loaded>
  );
}
