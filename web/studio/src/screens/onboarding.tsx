// "Name your studio": the two steps a new studio goes through before anything
// else, its name and then its address. "Sign out" only explains where signing
// out happens: the program itself refuses it from the page.
import { useState, type FormEvent } from 'react';
import { contracts } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import { Button, Card, Notice } from '../ui';
import { TextField } from '../controls';
import { ErrorNotice, Loaded, useRead, useT, useWrite } from './kit';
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
    <main className="qln-page qln-onboarding">
      <div className="qln-onboarding__box">
        <h1 className="qln-page-header__title">{t('nameYourStudio')}</h1>
        <Card>
          <Loaded read={onboarding}>
            {(o) =>
              o.step < 2 ? (
                <form key="name" className="qln-form" onSubmit={(event) => name(event, o.revision)}>
                  <p className="qln-card__lead">{t('stepOne')}</p>
                  <TextField label={t('studioName')} name="studioName" required defaultValue={o.studioName ?? ''} />
                  <div className="qln-form__actions">
                    <Button variant="primary" type="submit">
                      {t('next')}
                    </Button>
                  </div>
                </form>
              ) : (
                <form key="address" className="qln-form" onSubmit={(event) => slug(event, o.revision)}>
                  <p className="qln-card__lead">{t('stepTwo')}</p>
                  <TextField label={t('studioAddress')} name="slug" required maxLength={40} defaultValue={slugFrom(o.studioName ?? '')} />
                  <div className="qln-form__actions">
                    <Button variant="primary" type="submit">
                      {t('done')}
                    </Button>
                  </div>
                </form>
              )
            }
          </Loaded>
          <ErrorNotice error={step.error ?? address.error} />
        </Card>
        <div>
          <Button variant="quiet" onClick={() => setSignOut(true)}>
            {t('signOut')}
          </Button>
        </div>
        {signOut && <Notice>{t('signOutWhere')}</Notice>}
      </div>
    </main>
  );
}
