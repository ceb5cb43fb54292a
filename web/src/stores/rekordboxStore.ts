// Whether rekordbox is running: checked on the first subscription and every 5 s after,
// for as long as the page context lives.
import { rekordboxStatus } from "../api";
import { createStoreCore, type Store } from "./store";

export const REKORDBOX_POLL_MS = 5000;

export interface RekordboxState {
  running: boolean;
  lastChecked: number | null;
}

export const rekordboxInitial: RekordboxState = { running: false, lastChecked: null };

export interface RekordboxStore extends Store<RekordboxState> {
  /** One check at once. */
  refresh(): Promise<void>;
}

export function createRekordboxStore(): RekordboxStore {
  const check = async () => {
    try {
      const status = await rekordboxStatus();
      core.set({ running: status.running === true, lastChecked: Date.now() });
    } catch {
      // A failed probe leaves the last known state.
    }
  };
  const core = createStoreCore<RekordboxState>(rekordboxInitial, () => {
    void check();
    setInterval(() => void check(), REKORDBOX_POLL_MS);
  });
  return {
    subscribe: core.subscribe,
    getState: core.getState,
    getInitialState: core.getInitialState,
    refresh: check,
  };
}

export const rekordboxStore = createRekordboxStore();
