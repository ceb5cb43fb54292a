import { describe, expect, it } from "vitest";
import type { RbPlaylistRow } from "../types";
import { compareValues, RB_INITIAL_SORT, rbNextSort, rbTotals, rbVisibleRows } from "./rbPlaylists";

const row = (id: string, name: string, p: Partial<RbPlaylistRow> = {}): RbPlaylistRow => ({
  id,
  name,
  parent_id: null,
  is_folder: 0,
  track_count: 1,
  duplicate_loser_count: 0,
  low_bitrate_count: 0,
  clipping_count: 0,
  truncated_count: 0,
  low_loudness_count: 0,
  ...p,
});

const rows = [
  row("a", "Warm-up", { track_count: 12, duplicate_loser_count: 2, clipping_count: 1 }),
  row("b", "peak time", { track_count: 3, duplicate_loser_count: 5, truncated_count: 4 }),
  row("f", "Gigs", { is_folder: 1, track_count: 0 }),
  row("e", "Empty", { track_count: 0, low_bitrate_count: 7 }),
  row("z", "after hours", { track_count: 40 }),
];
const ids = (r: RbPlaylistRow[]) => r.map((x) => x.id);

describe("rekordbox playlists table", () => {
  it.each([
    ["", true, ["b", "a", "f", "z"]], // an empty folder stays, an empty playlist goes
    ["", false, ["b", "a", "f", "e", "z"]],
    ["PEAK", true, ["b"]], // letter case ignored
    ["e", false, ["b", "e", "z"]], // neither "Warm-up" nor "Gigs" holds an e
    ["nothing", false, []],
  ])("search %j, hide empty %s", (search, hide, want) => {
    expect(ids(rbVisibleRows(rows, search, hide, RB_INITIAL_SORT))).toStrictEqual(want);
  });

  it.each([
    [{ field: "name", dir: "asc" }, ["z", "e", "f", "b", "a"]], // collation, not code points
    [{ field: "name", dir: "desc" }, ["a", "b", "f", "e", "z"]],
    [{ field: "track_count", dir: "desc" }, ["z", "a", "b", "f", "e"]],
    [{ field: "track_count", dir: "asc" }, ["f", "e", "b", "a", "z"]],
    [{ field: "truncated_count", dir: "desc" }, ["b", "a", "f", "e", "z"]], // ties keep the received order
  ] as const)("sorted by %o", (sort, want) => {
    expect(ids(rbVisibleRows(rows, "", false, sort))).toStrictEqual(want);
  });

  it("compares numbers as numbers and names as text", () => {
    expect(compareValues(9, 10)).toBeLessThan(0);
    expect(compareValues("9", "10")).toBeGreaterThan(0);
  });

  it("flips the direction on the same header and starts descending on another", () => {
    expect(RB_INITIAL_SORT).toStrictEqual({ field: "duplicate_loser_count", dir: "desc" });
    const s1 = rbNextSort(RB_INITIAL_SORT, "duplicate_loser_count");
    expect(s1).toStrictEqual({ field: "duplicate_loser_count", dir: "asc" });
    expect(rbNextSort(s1, "name")).toStrictEqual({ field: "name", dir: "desc" });
  });

  it("sums every row received, also rows the filter hides", () => {
    expect(rbTotals(rows)).toStrictEqual({ duplicate_loser_count: 7, low_bitrate_count: 7, clipping_count: 1, truncated_count: 4 });
    expect(rbVisibleRows(rows, "peak", true, RB_INITIAL_SORT)).toHaveLength(1);
  });

  it("leaves the received rows in their order", () => {
    const copy = [...rows];
    rbVisibleRows(rows, "", false, { field: "name", dir: "asc" });
    expect(rows).toStrictEqual(copy);
  });
});
