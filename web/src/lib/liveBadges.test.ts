import { describe, expect, it } from "vitest";
import { aiInitial } from "../stores/aiStore";
import { dupInitial } from "../stores/dupStore";
import { scanInitial } from "../stores/scanStore";
import { aiBadge, dupBadge, scanBadge } from "./liveBadges";

describe("sidebar live badges", () => {
  it.each([
    [{ scanning: false, ok: 2, errors: 1, total: 7 }, null],
    [{ scanning: true, ok: 0, errors: 0, total: 0 }, "0%"],
    [{ scanning: true, ok: 2, errors: 1, total: 7 }, "43%"],
    [{ scanning: true, ok: 1, errors: 0, total: 200 }, "1%"], // 0.5 rounds up
    [{ scanning: true, ok: 7, errors: 0, total: 7 }, "100%"],
  ])("Scans %o → %s", (s, label) => {
    expect(scanBadge({ ...scanInitial, ...s })).toBe(label);
  });

  it.each([
    [{ scanning: false, done: 5, total: 10 }, null],
    [{ scanning: true, done: 0, total: 0 }, "…"],
    [{ scanning: true, done: 0, total: 10 }, "…"],
    [{ scanning: true, done: 1, total: 1000 }, "…"], // rounds to 0
    [{ scanning: true, done: 5, total: 1000 }, "1%"],
    [{ scanning: true, done: 3, total: 4 }, "75%"],
  ])("Duplicates %o → %s", (s, label) => {
    expect(dupBadge({ ...dupInitial, ...s })).toBe(label);
  });

  it("AI Builder shows … while generating", () => {
    expect(aiBadge(aiInitial)).toBeNull();
    expect(aiBadge({ ...aiInitial, generating: true })).toBe("…");
  });
});
