import { describe, expect, it } from "vitest";
import { AI_ENGINE_LABEL, fmtDuration, fmtRelative } from "./format";

describe("fmtDuration", () => {
  it.each([
    [undefined, "—"],
    [null, "—"],
    [0, "—"],
    [0.5, "0:00"],
    [59, "0:59"],
    [61.9, "1:01"],
    [3725, "62:05"],
  ])("%s → %s", (sec, text) => {
    expect(fmtDuration(sec)).toBe(text);
  });
});

describe("fmtRelative", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const ago = (sec: number) => new Date(now - sec * 1000).toISOString();
  it.each([
    [undefined, "never"],
    [null, "never"],
    ["", "never"],
    ["not a date", "not a date"],
    ["yesterday-ish", "yesterday-ish"],
    [ago(0), "just now"],
    [ago(59), "just now"],
    [ago(-3600), "just now"], // a time in the future
    [ago(60), "1m ago"],
    [ago(5 * 60 + 30), "5m ago"],
    [ago(3599), "59m ago"],
    [ago(3600), "1h ago"],
    [ago(86399), "23h ago"],
    [ago(86400), "1d ago"],
    [ago(9 * 86400 + 5), "9d ago"],
    // as the core writes times: offset +00:00, fractions of 3, 6 or 9 digits
    ["2026-06-15T11:55:00+00:00", "5m ago"],
    ["2026-06-15T11:55:00.5+00:00", "4m ago"],
    ["2026-06-15T08:59:59.123456+00:00", "3h ago"],
    ["2026-06-13T11:59:59.123456789+00:00", "2d ago"],
    ["2026-06-15T13:55:00+02:00", "5m ago"],
  ])("%s → %s", (text, out) => {
    expect(fmtRelative(text, now)).toBe(out);
  });
});

describe("AI_ENGINE_LABEL", () => {
  it("names the three engines", () => {
    expect(AI_ENGINE_LABEL).toStrictEqual({ claude: "Claude Code", codex: "Codex", api: "Anthropic API" });
  });
});
