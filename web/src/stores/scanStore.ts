// The audio-analysis job: at most one run started from this page context at a time.
import { analyzeTracks, cancelAnalyze, onAnalyzeProgress } from "../api";
import type { AnalyzeReq, AnalyzeResult } from "../types";
import { createStoreCore, type Store } from "./store";

export interface ScanState {
  scanning: boolean;
  ok: number;
  errors: number;
  total: number;
  lastLine: string | null;
  startedAt: number | null;
  finishedAt: number | null;
}

export const scanInitial: ScanState = {
  scanning: false,
  ok: 0,
  errors: 0,
  total: 0,
  lastLine: null,
  startedAt: null,
  finishedAt: null,
};

export interface ScanStore extends Store<ScanState> {
  /** Starts a run; resolves with the command's result, rejects with its error text. Ignored while a run is going. */
  start(req: AnalyzeReq): Promise<AnalyzeResult | undefined>;
  cancel(): void;
}

export function createScanStore(): ScanStore {
  const core = createStoreCore<ScanState>(scanInitial, () => {
    onAnalyzeProgress((p) =>
      core.update({ ok: p.ok, errors: p.errors, total: p.total, lastLine: p.error ?? p.id }),
    );
  });
  return {
    subscribe: core.subscribe,
    getState: core.getState,
    getInitialState: core.getInitialState,
    async start(req) {
      if (core.getState().scanning) return undefined;
      core.set({ scanning: true, ok: 0, errors: 0, total: 0, lastLine: null, startedAt: Date.now(), finishedAt: null });
      try {
        return await analyzeTracks(req);
      } finally {
        core.update({ scanning: false, finishedAt: Date.now() });
      }
    },
    cancel() {
      if (core.getState().scanning) cancelAnalyze().catch(() => {});
    },
  };
}

export const scanStore = createScanStore();
