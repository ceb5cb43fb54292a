// Rules of the Scans page that do not need the page.
import type { BadgeVariant } from "../components/Badge";
import type { TrackRow } from "../types";
import { percentOf } from "./format";

export const FAILED_QUERY = { hasError: true, limit: 500 } as const;
export const FLAG_QUERY_LIMIT = 500;
export const SCAN_LIMIT = 10000;
export const REVIEW_PLAYLIST_NAME = "tracklume-review — broken or unanalyzable";

/** Tracks with a local path ("/…") failed; anything else (a streaming address, no path) is streamed. */
export function splitFailed(tracks: TrackRow[]): { failed: TrackRow[]; streamed: TrackRow[] } {
  const failed: TrackRow[] = [];
  const streamed: TrackRow[] = [];
  for (const t of tracks) (t.path != null && t.path.startsWith("/") ? failed : streamed).push(t);
  return { failed, streamed };
}

/** Badge colour of a flag word on the Scans page (not the Library's rules): the first rule that fits. */
export function scanFlagVariant(word: string): BadgeVariant {
  if (word.includes("clipping") || word.includes("very") || word.includes("truncated")) return "danger";
  if (word.includes("low_") || word === "suspicious_lossless") return "warn";
  return "info";
}

/** (ok + errors) / total as a whole percentage; 0 while total is 0. */
export function scanPercent(ok: number, errors: number, total: number): number {
  return percentOf(ok + errors, total);
}

/** "Done — 6 analyzed, 1 errors." */
export function doneLine(ok: number, errors: number): string {
  return `Done — ${ok} analyzed${errors > 0 ? `, ${errors} errors` : ""}.`;
}

/** The request of "Retry these": exactly the failed tracks, in list order. */
export function retryRequest(failed: TrackRow[]) {
  const trackIds = failed.map((t) => t.id);
  return { scope: "selected", trackIds, limit: trackIds.length };
}

