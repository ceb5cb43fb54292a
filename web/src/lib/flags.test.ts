import { describe, expect, it } from "vitest";
import { flagLabel, flagVariant, parseFlags, sortedFlagCounts } from "./flags";

describe("flag badges", () => {
  it.each([
    ["clipping", "danger"],
    ["clipping_risk", "danger"],
    ["very_low_bitrate", "danger"], // rule 1 wins over rule 2
    ["very_hot", "danger"],
    ["low_bitrate", "warn"],
    ["low_loudness", "warn"],
    ["short_clip", "muted"],
    ["short_clip_x", "info"], // only the exact word is muted
    ["truncated_3min", "info"],
    ["suspect_truncated", "info"],
    ["lossy_transcode", "info"],
  ])("%s → %s", (word, variant) => {
    expect(flagVariant(word)).toBe(variant);
  });

  it("shows underscores as blanks", () => {
    expect(flagLabel("clipping_risk")).toBe("clipping risk");
    expect(flagLabel("very_low_bitrate")).toBe("very low bitrate");
  });

  it.each([
    [null, []],
    ["", []],
    ["not json", []],
    ['{"a":1}', []],
    ["[]", []],
    ['["clipping_risk","short_clip"]', ["clipping_risk", "short_clip"]],
    ['["low_bitrate", 3, null]', ["low_bitrate"]],
  ])("parses %s", (text, words) => {
    expect(parseFlags(text)).toStrictEqual(words);
  });

  it("orders flag words by count, highest first", () => {
    expect(sortedFlagCounts({ a: 1, b: 9, c: 4 })).toStrictEqual([
      ["b", 9],
      ["c", 4],
      ["a", 1],
    ]);
  });
});
