// "Name your studio": the two steps a new studio goes through before anything
// else, its name and then its address. "Sign out" only explains where signing
// out happens: the program itself refuses it from the page.
import { useState, type FormEvent } from 'react';
import { contracts } from '../contracts';
import { api, paths } from '../paths';
import { ErrorNotice, Loaded, useRead, useSay, useWrite } from './kit';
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
  const say = useSay();
  const onboarding = useRead(contracts.onboarding, api.onboarding);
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
      <h1>{say({ en: 'Name your studio', pl: 'Nazwij swoje studio' })}</h1>
      <Loaded read={onboarding}>
        {(o) =>
          o.step < 2 ? (
            <form key="name" onSubmit={(event) => name(event, o.revision)}>
              <p>{say({ en: 'Step 1 of 2', pl: 'Krok 1 z 2' })}</p>
              <input name="studioName" required defaultValue={o.studioName ?? ''} placeholder={say({ en: 'Studio name', pl: 'Nazwa studia' })} />
              <button type="submit">{say({ en: 'Next', pl: 'Dalej' })}</button>
            </form>
          ) : (
            <form key="address" onSubmit={(event) => slug(event, o.revision)}>
              <p>{say({ en: 'Step 2 of 2', pl: 'Krok 2 z 2' })}</p>
              /s/
              <input name="slug" required maxLength={40} defaultValue={slugFrom(o.studioName ?? '')} />
              <button type="submit">{say({ en: 'Done', pl: 'Gotowe' })}</button>
            </form>
          )
        }
      </Loaded>
      <ErrorNotice error={step.error ?? address.error} />
      <p>
        <button type="button" onClick={() => setSignOut(true)}>
          {say({ en: 'Sign out', pl: 'Wyloguj się' })}
        </button>
      </p>
      {signOut && (
        <p role="status">
          {say({
            en: 'Signing out happens in App Settings: open them from the tray or with Ctrl+, and choose to disconnect this computer.',
            pl: 'Wylogowanie odbywa się w Ustawieniach aplikacji: otwórz je z zasobnika lub skrótem Ctrl+, i odłącz ten komputer.',
          })}
        </p>
      )}
    </main>
  );
}
