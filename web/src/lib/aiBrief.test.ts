import { describe, expect, it } from "vitest";
import { briefRequest, elapsedSeconds, GIG_TYPES, INITIAL_BRIEF, MOODS, readBpm, readDuration, totalLength } from "./aiBrief";

describe("gig brief", () => {
  it("sends all ten keys with their initial values, and never mustIncludeIds", () => {
    expect(briefRequest(INITIAL_BRIEF)).toStrictEqual({
      gigType: "Peak time",
      roomSize: "300-person club",
      mood: "Energetic",
      durationMin: 60,
      bpmMin: 120,
      bpmMax: 130,
      energyCurve: "Build steadily, peak around 75%, ease down at the end",
      brief: "",
      model: "fast",
      avoidRecent: false,
    });
  });

  it.each([
    ["", 60],
    ["  ", 60],
    ["90", 90],
    ["90.7", 90],
    ["0", 0],
  ])("duration %j → %i", (text, n) => {
    expect(readDuration(text)).toBe(n);
  });

  it.each([
    ["", 0],
    ["124.5", 124.5],
    ["130", 130],
  ])("BPM %j → %f", (text, n) => {
    expect(readBpm(text)).toBe(n);
  });

  it("emptying duration sends 60 and emptying BPM max sends 0", () => {
    const req = briefRequest({ ...INITIAL_BRIEF, durationMin: "", bpmMax: "", avoidRecent: true, model: "smart", brief: "vocal house" });
    expect(req).toMatchObject({ durationMin: 60, bpmMax: 0, avoidRecent: true, model: "smart", brief: "vocal house" });
    expect(Object.keys(req)).toHaveLength(10);
  });

  it("offers the gig types and moods in order", () => {
    expect(GIG_TYPES).toHaveLength(13);
    expect(GIG_TYPES[0]).toBe("Warmup");
    expect(GIG_TYPES.at(-1)).toBe("Radio mix");
    expect(MOODS).toHaveLength(11);
    expect(MOODS[3]).toBe("Deep & dark");
    expect(MOODS.at(-1)).toBe("Afro / organic");
  });

  it("counts elapsed whole seconds and total length", () => {
    expect(elapsedSeconds(null, 5000)).toBe(0);
    expect(elapsedSeconds(1000, 3999)).toBe(2);
    expect(totalLength(Array.from({ length: 12 }, () => ({ length_sec: 300 })))).toBe(3600);
    expect(totalLength([{ length_sec: null }, { length_sec: 61 }])).toBe(61);
  });
});
