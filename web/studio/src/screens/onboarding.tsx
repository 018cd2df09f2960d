// "Name your studio": the two steps a new studio goes through before anything
// else, its name and then its address. "Sign out" only explains where signing
// out happens: the program itself refuses it from the page.
import { useState, type FormEvent } from 'react';
import { contracts } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import { ErrorNotice, Field, Loaded, useRead, useT, useWrite } from './kit';
import { isSlug } from './studio_settings';

// A slug made from a studio's name: lower case a-z and 0-9, other runs as "-".
export function slugFrom(name: string): string {
  const plain = name
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/ł/g, 'l')
    .replace(/Ł/g, 'L')
    .toLowerCase();
  return plain.replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40).replace(/-+$/, '');
}

export function OnboardingScreen() {
  const t = useT();
  const onboarding = useRead(reads.onboarding());
  const step = useWrite(contracts.onboarding);
  const address = useWrite(contracts.address);
  const [signOut, setSignOut] = useState(false);
  const touches = [api.onboarding, paths.session, paths.memberships];

  const name = (event: FormEvent<HTMLFormElement>, revision: number) => {
    event.preventDefault();
    const studioName = String(new FormData(event.currentTarget).get('studioName') ?? '').trim();
    if (studioName) step.mutate({ method: 'PUT', path: api.onboarding, body: { expectedRevision: revision, studioName, step: 2 }, touches });
  };
  const slug = (event: FormEvent<HTMLFormElement>, revision: number) => {
    event.preventDefault();
    const value = String(new FormData(event.currentTarget).get('slug') ?? '').trim();
    if (!isSlug(value)) return;
    address.mutate(
      { method: 'PUT', path: api.address, body: { slug: value }, touches: [api.address, ...touches] },
      {
        onSuccess: () =>
          step.mutate(
            { method: 'PUT', path: api.onboarding, body: { expectedRevision: revision, finished: true }, touches },
            { onSuccess: () => window.location.assign(`/s/${value}/`) },
          ),
      },
    );
  };

  return (
    <main className="qln-screen qln-onboarding">
      <h1>{t('nameYourStudio')}</h1>
      <Loaded read={onboarding}>
        {(o) =>
          o.step < 2 ? (
            <form key="name" onSubmit={(event) => name(event, o.revision)}>
              <p>{t('stepOne')}</p>
              <Field label={t('studioName')}>
                <input name="studioName" required defaultValue={o.studioName ?? ''} />
              </Field>
              <button type="submit">{t('next')}</button>
            </form>
          ) : (
            <form key="address" onSubmit={(event) => slug(event, o.revision)}>
              <p>{t('stepTwo')}</p>
              <Field label={t('studioAddress')}>
                <input name="slug" required maxLength={40} defaultValue={slugFrom(o.studioName ?? '')} />
              </Field>
              <button type="submit">{t('done')}</button>
            </form>
          )
        }
      </Loaded>
      <ErrorNotice error={step.error ?? address.error} />
      <p>
        <button type="button" onClick={() => setSignOut(true)}>
          {t('signOut')}
        </button>
      </p>
      {signOut && (
        <p role="status">
          {t('signOutWhere')}
        </p>
      )}
    </main>
  );
}
