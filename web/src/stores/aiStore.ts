// The playlist-generation job; listens to no event.
import { cancelAi, errorText, generatePlaylist } from "../api";
import type { GenerateReq, GenerateResponse } from "../types";
import { createStoreCore, type Store } from "./store";

export interface AiState {
  generating: boolean;
  startedAt: number | null;
  finishedAt: number | null;
  result: GenerateResponse | null;
  error: string | null;
}

export const aiInitial: AiState = {
  generating: false,
  startedAt: null,
  finishedAt: null,
  result: null,
  error: null,
};

export interface AiStore extends Store<AiState> {
  /** Generates a playlist; never rejects. Ignored while one is being generated. */
  generate(req: GenerateReq): Promise<void>;
  cancel(): void;
  reset(): void;
}

export function createAiStore(): AiStore {
  const core = createStoreCore<AiState>(aiInitial);
  return {
    subscribe: core.subscribe,
    getState: core.getState,
    getInitialState: core.getInitialState,
    async generate(req) {
      if (core.getState().generating) return;
      core.set({ generating: true, startedAt: Date.now(), finishedAt: null, result: null, error: null });
      let result: GenerateResponse | null = null;
      let error: string | null = null;
      try {
        result = await generatePlaylist(req);
      } catch (e) {
        error = errorText(e);
      }
      core.update({ generating: false, finishedAt: Date.now(), result, error });
    },
    cancel() {
      if (core.getState().generating) cancelAi().catch(() => {});
    },
    reset() {
      core.set(aiInitial);
    },
  };
}

export const aiStore = createAiStore();
