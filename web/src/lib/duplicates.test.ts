import { describe, expect, it } from "vitest";
import type { AffectedPlaylist, ClusterRow, MemberRow } from "../types";
import {
  bitrateCell,
  confidenceBand,
  distinctPlaylists,
  groupByTrack,
  keepMark,
  keepUnchanged,
  loserIds,
  memberPlaylists,
  minutesSince,
  planDescription,
  playlistsCell,
  sizeText,
  stageLabel,
  staleImportText,
  swapLine,
} from "./duplicates";
import { parseTime } from "./format";

const member = (track_id: string, p: Partial<MemberRow> = {}) =>
  ({ track_id, is_keeper: 0, bitrate_kbps: null, actual_bitrate_kbps: null, analyzed_at: null, ...p }) as MemberRow;
const cluster = (cluster_id: string, members: MemberRow[], p: Partial<ClusterRow> = {}) =>
  ({ cluster_id, confidence: 0.9, method: "fingerprint", ignored: 0, user_keep_track_id: null, members, ...p }) as ClusterRow;
const ap = (track_id: string, playlist_id: string) => ({ track_id, playlist_id, playlist_name: `P ${playlist_id}` });

describe("Duplicates rules", () => {
  it.each([
    [1, "near-identical", "danger"],
    [0.951, "near-identical", "danger"],
    [0.95, "likely dup", "warn"],
    [0.851, "likely dup", "warn"],
    [0.85, "possible", "muted"],
    [0, "possible", "muted"],
  ])("confidence %f is %s", (c, label, variant) => {
    expect(confidenceBand(c)).toStrictEqual({ label, variant });
  });

  const analyzed = "2026-01-01T00:00:00+00:00";
  it.each([
    [{ analyzed_at: null, actual_bitrate_kbps: null, bitrate_kbps: 320 }, 320, "Not yet analyzed — run a Scan to get an accurate bitrate (especially for VBR files Rekordbox stores as 0)."],
    [{ analyzed_at: null, bitrate_kbps: 0 }, null, "Not yet analyzed — run a Scan to get an accurate bitrate (especially for VBR files Rekordbox stores as 0)."],
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 250, bitrate_kbps: 256 }, 250, "250 kbps (from audio analysis)"],
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 248, bitrate_kbps: 256 }, 248, "Analyzer measured 248 kbps (avg); Rekordbox stored 256. Probably VBR."],
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 241, bitrate_kbps: 256 }, 241, "Analyzer measured 241 kbps (avg); Rekordbox stored 256. Probably VBR."],
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 0, bitrate_kbps: 192 }, 192, "192 kbps (from Rekordbox)"],
    [{ analyzed_at: analyzed, actual_bitrate_kbps: null, bitrate_kbps: null }, null, "0 kbps (from Rekordbox)"],
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 900, bitrate_kbps: 0 }, 900, "900 kbps (from audio analysis)"],
  ])("bitrate of %o", (m, value, tooltip) => {
    const cell = bitrateCell(m as MemberRow);
    expect(cell.value).toBe(value);
    expect(cell.tooltip).toBe(tooltip);
    expect(cell.analyzed).toBe(m.analyzed_at != null);
  });

  it.each([
    // A FLAC measured well below what rekordbox stored: no word of VBR.
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 912, bitrate_kbps: 1411, path: "/m/Artist - Song.flac" }, 912, "Analyzer measured 912 kbps (avg); Rekordbox stored 1411."],
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 480, bitrate_kbps: 1411, path: "/m/quiet.FLAC" }, 480, "Analyzer measured 480 kbps (avg); Rekordbox stored 1411."],
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 1411, bitrate_kbps: 1536, path: "/m/a.aiff" }, 1411, "Analyzer measured 1411 kbps (avg); Rekordbox stored 1536."],
    // ALAC in an .m4a: told apart from AAC by a bit rate no lossy codec reaches.
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 801, bitrate_kbps: 1000, path: "/m/a.m4a" }, 801, "Analyzer measured 801 kbps (avg); Rekordbox stored 1000."],
    [{ analyzed_at: null, actual_bitrate_kbps: null, bitrate_kbps: 0, path: "/m/a.wav" }, null, "Not yet analyzed — run a Scan to get an accurate bitrate."],
    // Lossy files keep the VBR hint.
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 241, bitrate_kbps: 256, path: "/m/a.m4a" }, 241, "Analyzer measured 241 kbps (avg); Rekordbox stored 256. Probably VBR."],
    [{ analyzed_at: analyzed, actual_bitrate_kbps: 226, bitrate_kbps: 320, path: "/m/flac-rip.mp3" }, 226, "Analyzer measured 226 kbps (avg); Rekordbox stored 320. Probably VBR."],
  ])("lossless or not: bitrate of %o", (m, value, tooltip) => {
    const cell = bitrateCell(m as MemberRow);
    expect(cell.value).toBe(value);
    expect(cell.tooltip).toBe(tooltip);
  });

  it("import warning: none stored, 31 and 30 minutes", () => {
    const now = Date.UTC(2026, 0, 1, 12, 0, 0);
    const at = (min: number) => new Date(now - min * 60000).toISOString().replace("Z", "+00:00");
    expect(staleImportText(minutesSince(null, now, parseTime))).toBe("You haven't synced from Rekordbox in this session.");
    expect(staleImportText(minutesSince(at(31), now, parseTime))).toBe("Last synced 31 min ago.");
    expect(staleImportText(minutesSince(at(30), now, parseTime))).toBeNull();
    expect(staleImportText(minutesSince(at(30.6), now, parseTime))).toBe("Last synced 31 min ago."); // rounded
  });

  it("marks the keeper, and Pick or — for the others", () => {
    const keeper = member("k", { is_keeper: 1 });
    const other = member("o");
    expect(keepMark(keeper, cluster("c", [keeper, other]))).toBe("keeper");
    expect(keepMark(other, cluster("c", [keeper, other]))).toBe("pick");
    expect(keepMark(other, cluster("c", [keeper, other], { ignored: 1 }))).toBe("none");
    expect(keepMark(keeper, cluster("c", [keeper, other], { ignored: 1 }))).toBe("keeper");
  });

  it("asks for the losers cluster by cluster and groups the answer by track", () => {
    const cs = [
      cluster("1", [member("a", { is_keeper: 1 }), member("b"), member("c")]),
      cluster("2", [member("d"), member("e", { is_keeper: 1 })]),
      cluster("3", [member("f", { is_keeper: 1 })]),
    ];
    expect(loserIds(cs)).toStrictEqual(["b", "c", "d"]);
    const map = groupByTrack([ap("b", "p2"), ap("c", "p1"), ap("b", "p1")]);
    expect(map.get("b")?.map((p) => p.playlist_id)).toStrictEqual(["p2", "p1"]);
    expect(distinctPlaylists(map)).toBe(2);
  });

  it("leaves out the copies of a cluster whose keeper is none of its members", () => {
    const gone = cluster("2", [member("d"), member("e")], { keep_track_id: "k" });
    const kept = cluster("1", [member("a", { is_keeper: 1 }), member("b")]);
    expect(loserIds([kept, gone])).toStrictEqual(["b"]);
    const map = groupByTrack([ap("b", "p1"), ap("e", "p2"), ap("e", "p3")]);
    expect(memberPlaylists(gone, gone.members[1], map)).toBeUndefined();
    expect(memberPlaylists(kept, kept.members[1], map)?.map((p) => p.playlist_id)).toStrictEqual(["p1"]);
    expect(distinctPlaylists(map, loserIds([kept, gone]))).toBe(1);
    expect(distinctPlaylists(map)).toBe(3);
  });

  it("shows three playlist badges and the number of the rest", () => {
    const five: AffectedPlaylist[] = ["1", "2", "3", "4", "5"].map((p) => ap("x", p));
    expect(playlistsCell(five, false)).toStrictEqual({ kind: "list", shown: ["P 1", "P 2", "P 3"], more: 2 });
    expect(playlistsCell(five.slice(0, 3), false)).toStrictEqual({ kind: "list", shown: ["P 1", "P 2", "P 3"], more: 0 });
    expect(playlistsCell(undefined, true).kind).toBe("blank");
    expect(playlistsCell([], false).kind).toBe("dash");
  });

  it("labels stages, sizes and swap counts", () => {
    expect([stageLabel("fingerprint"), stageLabel("metadata"), stageLabel("starting"), stageLabel(null)]).toStrictEqual([
      "Fingerprinting",
      "Bucketing by metadata",
      "Working",
      "Working",
    ]);
    expect([sizeText(5452595), sizeText(0), sizeText(null)]).toStrictEqual(["5.2 MB", "", ""]);
    expect([swapLine(1, 12), swapLine(3, 4), swapLine(0, 1)]).toStrictEqual(["1 swap / 12 tracks", "3 swaps / 4 tracks", "0 swaps / 1 tracks"]);
  });

  it("describes the plan by its swaps and trash", () => {
    const item = { playlist_id: "p", playlist_name: "P", original_count: 4, swapped_count: 2 };
    expect(planDescription({ items: [], total_swaps: 0, trash_count: 0 })).toBeNull();
    const full = planDescription({ items: [item, item], total_swaps: 5, trash_count: 3 })!;
    expect(full.lead + "tracklume-trash" + full.tail).toBe(
      "Cleans 2 Rekordbox playlists by replacing 5 duplicate references with their keepers, then collects all 3 losing tracks into a tracklume-trash playlist so you can select-all-and-delete them in Rekordbox.",
    );
    const none = planDescription({ items: [], total_swaps: 0, trash_count: 2 })!;
    expect(none.lead).toBe("No playlists reference any of your duplicates — then collects all 2 losing tracks into a ");
  });

  it("keeps the objects of clusters that did not change across a reload", () => {
    const before = [cluster("1", [member("a", { is_keeper: 1 }), member("b")]), cluster("2", [member("c", { is_keeper: 1 })])];
    const again = JSON.parse(JSON.stringify(before)) as ClusterRow[];
    again[1].ignored = 1;
    const kept = keepUnchanged(before, again);
    expect(kept[0]).toBe(before[0]);
    expect(kept[1]).toBe(again[1]);
    expect(keepUnchanged(null, again)).toBe(again);
  });
});
