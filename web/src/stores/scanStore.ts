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
  /** How the last run started here ended; null before the first and while one runs. */
  outcome: ScanOutcome | null;
}

/** "done": the run went through every track; "cancelled": stopped by Cancel; "failed": any other error. */
export type ScanOutcome = "done" | "cancelled" | "failed";

export const scanInitial: ScanState = {
  scanning: false,
  ok: 0,
  errors: 0,
  total: 0,
  lastLine: null,
  startedAt: null,
  finishedAt: null,
  outcome: null,
};

// What analyze_tracks fails with when Cancel stopped it: the counts of the core's own run.
const CANCELLED = /^cancelled \(analyzed (\d+) of (\d+) before cancel\)$/;

/** The counts in the core's cancel message, or null when `error` is another failure. */
export function cancelledCounts(error: unknown): { ok: number; total: number } | null {
  const m = typeof error === "string" ? CANCELLED.exec(error) : null;
  return m ? { ok: Number(m[1]), total: Number(m[2]) } : null;
}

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
      core.set({
        scanning: true,
        ok: 0,
        errors: 0,
        total: 0,
        lastLine: null,
        startedAt: Date.now(),
        finishedAt: null,
        outcome: null,
      });
      try {
        const result = await analyzeTracks(req);
        core.update({ scanning: false, finishedAt: Date.now(), outcome: "done" });
        return result;
      } catch (e) {
        // A cancel names what was analysed before it; those counts are the core's own, and
        // stand even when no progress event arrived before the cancel.
        const counts = cancelledCounts(e);
        if (counts) core.update({ scanning: false, finishedAt: Date.now(), outcome: "cancelled", ...counts });
        else core.update({ scanning: false, finishedAt: Date.now(), outcome: "failed" });
        throw e;
      }
    },
    cancel() {
      if (core.getState().scanning) cancelAnalyze().catch(() => {});
    },
  };
}

export const scanStore = createScanStore();
