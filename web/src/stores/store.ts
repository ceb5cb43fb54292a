// A tiny external store: the state record is replaced whole on every change and every
// listener is called after it. `onFirstSubscribe` runs once, when the first listener arrives.
export interface Store<S> {
  subscribe(listener: () => void): () => void;
  getState(): S;
  getInitialState(): S;
}

export interface StoreCore<S> extends Store<S> {
  set(next: S): void;
  update(patch: Partial<S>): void;
}

export function createStoreCore<S extends object>(initial: S, onFirstSubscribe?: () => void): StoreCore<S> {
  let state = initial;
  let started = false;
  const listeners = new Set<() => void>();
  const set = (next: S) => {
    state = next;
    for (const l of [...listeners]) l();
  };
  return {
    subscribe(listener) {
      if (!started) {
        started = true;
        onFirstSubscribe?.();
      }
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    getState: () => state,
    getInitialState: () => initial,
    set,
    update: (patch) => set({ ...state, ...patch }),
  };
}
