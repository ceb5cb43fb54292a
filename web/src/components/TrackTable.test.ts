import { describe, expect, it } from "vitest";
import type { TrackRow } from "../types";
import { columnWidths, flagsColumnNeed, FLAGS_MIN_PX, LIBRARY_COLUMNS } from "./TrackTable";

const row = (quality_flags: string | null) => ({ quality_flags }) as TrackRow;
const width = (label: string) => label.length * 6;
const col = (widths: number[], title: string) => widths[LIBRARY_COLUMNS.findIndex((c) => c.title === title)];

describe("Library column widths", () => {
  it("keeps the flags column to its header when no row has a flag", () => {
    expect(flagsColumnNeed([row(null), row("[]"), row("not json")], width)).toBe(FLAGS_MIN_PX);
  });

  it("asks for the widest badge, and room for +N when a row has several flags", () => {
    // "suspicious lossless": 19 characters, 114 px; and 16 px of cell padding
    expect(flagsColumnNeed([row('["suspicious_lossless"]'), row('["short_clip"]')], width)).toBe(114 + 16);
    expect(flagsColumnNeed([row('["suspicious_lossless"]'), row('["short_clip","low_bitrate"]')], width)).toBe(114 + 28 + 16);
  });

  it("gives Title and Artist what the flags do not need, at the smallest window", () => {
    // 1024 px wide window: 736 px of table beside the sidebar.
    const none = columnWidths(736, FLAGS_MIN_PX);
    expect(none.reduce((a, b) => a + b, 0)).toBe(736);
    expect(col(none, "Flags")).toBe(FLAGS_MIN_PX);
    expect(col(none, "Title")).toBeGreaterThanOrEqual(190);
    expect(col(none, "Artist")).toBeGreaterThanOrEqual(125);

    // Many flags: the column stops at a quarter of what the fixed columns leave.
    const many = columnWidths(736, 160);
    expect(many.reduce((a, b) => a + b, 0)).toBe(736);
    expect(col(many, "Flags")).toBe(96);
    expect(col(many, "Title")).toBeGreaterThanOrEqual(170);
    expect(col(many, "Title")).toBeGreaterThan(col(many, "Artist"));
  });

  it("lets the flags have what they need in a wide window", () => {
    const wide = columnWidths(1152, 160);
    expect(col(wide, "Flags")).toBe(160);
    expect(col(wide, "Title")).toBeGreaterThan(380);
  });
});
