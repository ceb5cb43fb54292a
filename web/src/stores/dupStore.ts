// The duplicate-scan job; keeps the last run's result or error text.
import { cancelDuplicates, errorText, onDupProgress, runDuplicates } from "../api";
import type { DupMode, DupRunResult } from "../types";
import { createStoreCore, type Store } from "./store";

export interface DupState {
  scanning: boolean;
  mode: DupMode | null;
  stage: string | null;
  done: number;
  total: number;
  startedAt: number | null;
  finishedAt: number | null;
  result: DupRunResult | null;
  error: string | null;
}

export const dupInitial: DupState = {
  scanning: false,
  mode: null,
  stage: null,
  done: 0,
  total: 0,
  startedAt: null,
  finishedAt: null,
  result: null,
  error: null,
};

export interface DupStore extends Store<DupState> {
  /** Starts a scan; never rejects. Ignored while a scan is going. */
  start(mode: DupMode): Promise<void>;
  cancel(): void;
}

export function createDupStore(): DupStore {
  const core = createStoreCore<DupState>(dupInitial, () => {
    onDupProgress((p) => core.update({ stage: p.stage, done: p.done, total: p.total }));
  });
  return {
    subscribe: core.subscribe,
    getState: core.getState,
    getInitialState: core.getInitialState,
    async start(mode) {
      if (core.getState().scanning) return;
      core.set({
        scanning: true,
        mode,
        stage: "starting",
        done: 0,
        total: 0,
        startedAt: Date.now(),
        finishedAt: null,
        result: null,
        error: null,
      });
      let result: DupRunResult | null = null;
      let error: string | null = null;
      try {
        result = await runDuplicates(mode);
      } catch (e) {
        error = errorText(e);
      }
      core.update({ scanning: false, finishedAt: Date.now(), result, error });
    },
    cancel() {
      if (core.getState().scanning) cancelDuplicates().catch(() => {});
    },
  };
}

export const dupStore = createDupStore();
