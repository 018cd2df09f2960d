// The desktop state the page keeps: one record, replaced as a whole and
// announced to its subscribers only when a value changed.
export type DesktopState = {
  online: boolean;
  mirroredAt: string | null;
  pending: number;
};

export function createDesktopState(initial: DesktopState = { online: true, mirroredAt: null, pending: 0 }) {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    update(change: Partial<DesktopState>) {
      const next = { ...state, ...change };
      if ((Object.keys(next) as (keyof DesktopState)[]).every((key) => next[key] === state[key])) return;
      state = next;
      for (const listener of listeners) listener();
    },
  };
}

export type DesktopStore = ReturnType<typeof createDesktopState>;
