// How a read is made and cached, and the reads the frame and the first screen
// make (reads.ts holds every read of the screens). A read carries the shape
// its answer must have.
import { queryOptions, skipToken } from '@tanstack/react-query';
import type { z } from 'zod/mini';
import type { ApiClient } from './client';
import type { contracts, ContractName } from './contracts';
import { framePaths as paths, integrationsPath } from './frame_paths';
import { frameContracts } from './shapes';

type Contracts = typeof contracts;
export type Read<C extends ContractName = ContractName> = { path: string; contract: C; shape: Contracts[C] };
export type DataOf<R> = R extends Read<infer C> ? z.infer<Contracts[C]> : never;

// The read of `contract` with the given shape, at a path.
export const readWith =
  <C extends ContractName>(contract: C, shape: Contracts[C]) =>
  (path: string): Read<C> => ({ path, contract, shape });

type FrameName = keyof typeof frameContracts & ContractName;
const read = <C extends FrameName>(contract: C) => readWith(contract, frameContracts[contract] as Contracts[C]);

export const frameReads = {
  // Session, studios and the numbers.
  session: () => read('session')(paths.session),
  memberships: () => read('memberships')(paths.memberships),
  onboarding: () => read('onboarding')(paths.onboarding),
  storage: () => read('storage')(paths.storage),
  dashboard: () => read('dashboard')(paths.dashboard),
  integrations: () => read('integrations')(integrationsPath),
};

// The query of one read, cached under its path; no read at all (skipped) for none.
export function readOptions<C extends ContractName>(client: ApiClient, read: Read<C> | null) {
  return queryOptions({
    queryKey: [read?.path ?? null] as const,
    queryFn: read === null ? skipToken : () => client.call(read.shape, { path: read.path }) as Promise<z.infer<Contracts[C]>>,
  });
}

// The session, which the frame waits for before anything shows. The page
// starts reading it while its texts load; the frame then takes that answer
// instead of asking again.
export function sessionOptions(client: ApiClient) {
  return queryOptions({ ...readOptions(client, frameReads.session()), refetchOnMount: false });
}
