// Filter and order of the rekordbox playlists table; all of it happens in the page.
import type { RbPlaylistRow } from "../types";

export type RbSortField =
  | "name"
  | "track_count"
  | "duplicate_loser_count"
  | "low_bitrate_count"
  | "clipping_count"
  | "truncated_count";

export interface RbSort {
  field: RbSortField;
  dir: "asc" | "desc";
}

export const RB_INITIAL_SORT: RbSort = { field: "duplicate_loser_count", dir: "desc" };

const collator = new Intl.Collator(undefined, { sensitivity: "variant", numeric: false });

/** Whether a row passes the search text and the "hide empty" switch. */
export function rbRowShown(row: RbPlaylistRow, search: string, hideEmpty: boolean): boolean {
  if (search !== "" && !row.name.toLowerCase().includes(search.toLowerCase())) return false;
  if (hideEmpty && !row.is_folder && !(row.track_count > 0)) return false;
  return true;
}

/** Two values of a sort field: numerically when both are numbers, else as texts in collation order. */
export function compareValues(a: unknown, b: unknown): number {
  if (typeof a === "number" && typeof b === "number") return a - b;
  return collator.compare(String(a ?? ""), String(b ?? ""));
}

/** The rows shown, in the chosen order; the input is left as it was. */
export function rbVisibleRows(rows: RbPlaylistRow[], search: string, hideEmpty: boolean, sort: RbSort): RbPlaylistRow[] {
  const sign = sort.dir === "desc" ? -1 : 1;
  return rows
    .filter((r) => rbRowShown(r, search, hideEmpty))
    .sort((a, b) => sign * compareValues(a[sort.field], b[sort.field]));
}

/** Sort state after a click on a header. */
export function rbNextSort(sort: RbSort, field: RbSortField): RbSort {
  if (sort.field === field) return { field, dir: sort.dir === "desc" ? "asc" : "desc" };
  return { field, dir: "desc" };
}

export interface RbTotals {
  duplicate_loser_count: number;
  low_bitrate_count: number;
  clipping_count: number;
  truncated_count: number;
}

/** Sums of the problem counts over every row received, shown or not. */
export function rbTotals(rows: RbPlaylistRow[]): RbTotals {
  const t: RbTotals = { duplicate_loser_count: 0, low_bitrate_count: 0, clipping_count: 0, truncated_count: 0 };
  for (const r of rows) {
    t.duplicate_loser_count += r.duplicate_loser_count || 0;
    t.low_bitrate_count += r.low_bitrate_count || 0;
    t.clipping_count += r.clipping_count || 0;
    t.truncated_count += r.truncated_count || 0;
  }
  return t;
}
