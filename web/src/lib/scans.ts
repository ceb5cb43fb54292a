// Rules of the Scans page that do not need the page.
import type { BadgeVariant } from "../components/Badge";
import type { ScanOutcome } from "../stores/scanStore";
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

/** The line under the progress bar once a run has ended, and whether it is the green one. */
export function endLine(
  outcome: ScanOutcome,
  ok: number,
  errors: number,
  total: number,
): { text: string; finished: boolean } {
  if (outcome === "done") return { text: doneLine(ok, errors), finished: true };
  const counts = `${ok} of ${total} analyzed${errors > 0 ? `, ${errors} errors` : ""}`;
  if (outcome === "cancelled") return { text: `Cancelled — ${counts} before the cancel.`, finished: false };
  return { text: `Stopped — ${counts} before the run failed.`, finished: false };
}

/** The request of "Retry these": exactly the failed tracks, in list order. */
export function retryRequest(failed: TrackRow[]) {
  const trackIds = failed.map((t) => t.id);
  return { scope: "selected", trackIds, limit: trackIds.length };
}

