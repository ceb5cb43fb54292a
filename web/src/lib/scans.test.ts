import { describe, expect, it } from "vitest";
import type { TrackRow } from "../types";
import { doneLine, endLine, retryRequest, scanFlagVariant, scanPercent, splitFailed } from "./scans";

const track = (id: string, path: string | null) => ({ id, path }) as TrackRow;

describe("Scans rules", () => {
  it("splits failed tracks (local path) from streamed ones", () => {
    const { failed, streamed } = splitFailed([
      track("a", "/music/a.mp3"),
      track("s", "https://stream.example/x"),
      track("n", null),
      track("r", "music/relative.mp3"),
      track("b", "/music/b.flac"),
    ]);
    expect(failed.map((t) => t.id)).toStrictEqual(["a", "b"]);
    expect(streamed.map((t) => t.id)).toStrictEqual(["s", "n", "r"]);
  });

  it.each([
    ["clipping_risk", "danger"],
    ["very_hot", "danger"],
    ["very_low_bitrate", "danger"],
    ["truncated_3min", "danger"], // the Library calls this info
    ["suspect_truncated", "danger"],
    ["low_bitrate", "warn"],
    ["low_loudness", "warn"],
    ["suspicious_lossless", "warn"],
    ["suspicious_lossless_2", "info"],
    ["short_clip", "info"], // the Library calls this muted
    ["lossy_transcode", "info"],
  ])("flag %s → %s", (word, variant) => {
    expect(scanFlagVariant(word)).toBe(variant);
  });

  it.each([
    [0, 0, 0, 0],
    [2, 1, 7, 43],
    [1, 0, 200, 1],
    [7, 0, 7, 100],
  ])("ok %i + errors %i of %i is %i%%", (ok, errors, total, pct) => {
    expect(scanPercent(ok, errors, total)).toBe(pct);
  });

  it("says how a run ended", () => {
    expect(doneLine(6, 0)).toBe("Done — 6 analyzed.");
    expect(doneLine(6, 1)).toBe("Done — 6 analyzed, 1 errors.");
  });

  it("says Done only for a finished run", () => {
    expect(endLine("done", 11, 3, 40)).toStrictEqual({ text: "Done — 11 analyzed, 3 errors.", finished: true });
    expect(endLine("cancelled", 11, 3, 40)).toStrictEqual({
      text: "Cancelled — 11 of 40 analyzed, 3 errors before the cancel.",
      finished: false,
    });
    expect(endLine("cancelled", 4, 0, 40).text).toBe("Cancelled — 4 of 40 analyzed before the cancel.");
    expect(endLine("failed", 4, 0, 40)).toStrictEqual({ text: "Stopped — 4 of 40 analyzed before the run failed.", finished: false });
  });

  it("retries exactly the failed tracks in list order", () => {
    const failed = [track("c", "/c"), track("a", "/a"), track("b", "/b")];
    expect(retryRequest(failed)).toStrictEqual({ scope: "selected", trackIds: ["c", "a", "b"], limit: 3 });
  });
});
