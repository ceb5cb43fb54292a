import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { createAiStore, aiInitial } from "./aiStore";
import { createDupStore, dupInitial } from "./dupStore";
import { createRekordboxStore, rekordboxInitial } from "./rekordboxStore";
import { createScanStore, scanInitial } from "./scanStore";
import type { Store } from "./store";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

/** Subscribes and records every state the store publishes. */
function record<S>(store: Store<S>): S[] {
  const seen: S[] = [];
  store.subscribe(() => seen.push(store.getState()));
  return seen;
}

describe("scanStore", () => {
  it("runs one analysis at a time, resets at start and takes in progress events", async () => {
    const store = createScanStore();
    const seen = record(store);
    expect(store.getState()).toStrictEqual(scanInitial);
    expect(bridge.listenerCount("analyze-progress")).toBe(1);

    const run = store.start({ scope: "all", limit: 10000 });
    const second = store.start({ scope: "unanalyzed", limit: 10000 });
    await expect(second).resolves.toBeUndefined();
    expect(bridge.callsOf("analyze_tracks").map((c) => c.args)).toStrictEqual([{ req: { scope: "all", limit: 10000 } }]);
    expect(store.getState()).toMatchObject({ scanning: true, ok: 0, errors: 0, total: 0, lastLine: null, finishedAt: null });
    expect(store.getState().startedAt).toEqual(expect.any(Number));

    bridge.emit("analyze-progress", { id: "t1", ok: 1, errors: 0, total: 7, flags: [], lufs: -8, error: null });
    expect(store.getState()).toMatchObject({ ok: 1, errors: 0, total: 7, lastLine: "t1" });
    bridge.emit("analyze-progress", { id: "t2", ok: 1, errors: 1, total: 7, flags: null, lufs: null, error: "decode failed" });
    expect(store.getState()).toMatchObject({ ok: 1, errors: 1, total: 7, lastLine: "decode failed" });

    bridge.callsOf("analyze_tracks")[0].resolve({ total: 7, ok: 6, errors: 1 });
    await expect(run).resolves.toStrictEqual({ total: 7, ok: 6, errors: 1 });
    expect(store.getState()).toMatchObject({ scanning: false, ok: 1, errors: 1 });
    expect(store.getState().finishedAt).toEqual(expect.any(Number));

    // every change published a new record; none was changed in place
    expect(new Set(seen).size).toBe(seen.length);
    expect(seen[0]).toMatchObject({ scanning: true, ok: 0 });
    expect(seen[1]).toMatchObject({ ok: 1, lastLine: "t1" });
  });

  it("passes a failure on to the caller and keeps no error", async () => {
    const store = createScanStore();
    record(store);
    const run = store.start({ scope: "all" });
    bridge.callsOf("analyze_tracks")[0].reject("python: analyzer exited 1");
    await expect(run).rejects.toBe("python: analyzer exited 1");
    expect(store.getState()).toMatchObject({ scanning: false });
    expect(store.getState()).not.toHaveProperty("error");
  });

  it("cancels only while scanning and ignores a failing cancel", async () => {
    const store = createScanStore();
    record(store);
    store.cancel();
    expect(bridge.callsOf("cancel_analyze")).toHaveLength(0);
    const run = store.start({ scope: "all" });
    store.cancel();
    expect(bridge.callsOf("cancel_analyze")).toHaveLength(1);
    bridge.callsOf("cancel_analyze")[0].reject("no job");
    bridge.callsOf("analyze_tracks")[0].reject("analysis cancelled");
    await expect(run).rejects.toBe("analysis cancelled");
  });

  it("tells a finished run from a cancelled and a failed one", async () => {
    const store = createScanStore();
    record(store);
    expect(store.getState().outcome).toBeNull();

    const cancelled = store.start({ scope: "all" });
    expect(store.getState().outcome).toBeNull();
    // No progress event before the cancel: the counts come from the core's message.
    bridge.callsOf("analyze_tracks")[0].reject("cancelled (analyzed 0 of 12 before cancel)");
    await expect(cancelled).rejects.toBe("cancelled (analyzed 0 of 12 before cancel)");
    expect(store.getState()).toMatchObject({ scanning: false, outcome: "cancelled", ok: 0, total: 12 });

    const failed = store.start({ scope: "all" });
    expect(store.getState().outcome).toBeNull();
    bridge.emit("analyze-progress", { id: "t1", ok: 1, errors: 0, total: 5, flags: [], lufs: -8, error: null });
    bridge.callsOf("analyze_tracks")[1].reject("database is locked");
    await expect(failed).rejects.toBe("database is locked");
    expect(store.getState()).toMatchObject({ scanning: false, outcome: "failed", ok: 1, total: 5 });

    const done = store.start({ scope: "all" });
    bridge.callsOf("analyze_tracks")[2].resolve({ total: 0, ok: 0, errors: 0 });
    await done;
    expect(store.getState()).toMatchObject({ scanning: false, outcome: "done" });
  });

  it("subscribes to the event once, whatever the number of listeners", () => {
    const store = createScanStore();
    const off1 = store.subscribe(() => {});
    const off2 = store.subscribe(() => {});
    off1();
    off2();
    store.subscribe(() => {});
    expect(bridge.listenerCount("analyze-progress")).toBe(1);
  });
});

describe("dupStore", () => {
  it("runs one scan at a time, keeps the result and never rejects", async () => {
    const store = createDupStore();
    const seen = record(store);
    expect(bridge.listenerCount("dup-progress")).toBe(1);

    const run = store.start("deep");
    void store.start("fast");
    expect(bridge.callsOf("run_duplicates").map((c) => c.args)).toStrictEqual([{ req: { mode: "deep" } }]);
    expect(store.getState()).toMatchObject({ scanning: true, mode: "deep", stage: "starting", done: 0, total: 0, result: null, error: null });

    bridge.emit("dup-progress", { stage: "fingerprint", done: 3, total: 12 });
    expect(store.getState()).toMatchObject({ stage: "fingerprint", done: 3, total: 12 });

    const result = { mode: "deep", total_tracks: 12, metadata_candidates: 4, clusters: 2, fingerprinted: 12, skipped_missing: 0 };
    bridge.callsOf("run_duplicates")[0].resolve(result);
    await expect(run).resolves.toBeUndefined();
    expect(store.getState()).toMatchObject({ scanning: false, result, error: null });
    expect(new Set(seen).size).toBe(seen.length);

    // the next run clears the last result; a failure is kept as its text
    const again = store.start("fast");
    expect(store.getState()).toMatchObject({ scanning: true, mode: "fast", result: null, finishedAt: null });
    bridge.callsOf("run_duplicates")[1].reject("duplicate scan cancelled");
    await expect(again).resolves.toBeUndefined();
    expect(store.getState()).toMatchObject({ scanning: false, result: null, error: "duplicate scan cancelled" });
  });

  it("takes in progress events while no scan of its own runs", () => {
    const store = createDupStore();
    record(store);
    bridge.emit("dup-progress", { stage: "metadata", done: 1, total: 2 });
    expect(store.getState()).toStrictEqual({ ...dupInitial, stage: "metadata", done: 1, total: 2 });
  });

  it("cancels only while scanning", async () => {
    const store = createDupStore();
    record(store);
    store.cancel();
    expect(bridge.callsOf("cancel_duplicates")).toHaveLength(0);
    const run = store.start("fast");
    store.cancel();
    expect(bridge.callsOf("cancel_duplicates")).toHaveLength(1);
    bridge.callsOf("cancel_duplicates")[0].reject("x");
    bridge.callsOf("run_duplicates")[0].resolve({});
    await run;
    store.cancel();
    expect(bridge.callsOf("cancel_duplicates")).toHaveLength(1);
  });
});

describe("aiStore", () => {
  const req = { gigType: "club", mood: "dark", durationMin: 60 };

  it("generates one playlist at a time, keeps result or error, and resets", async () => {
    const store = createAiStore();
    const seen = record(store);
    const run = store.generate(req);
    void store.generate({ ...req, mood: "happy" });
    expect(bridge.callsOf("generate_playlist").map((c) => c.args)).toStrictEqual([{ req }]);
    expect(store.getState()).toMatchObject({ generating: true, finishedAt: null, result: null, error: null });

    bridge.callsOf("generate_playlist")[0].reject("anthropic: overloaded");
    await expect(run).resolves.toBeUndefined();
    expect(store.getState()).toMatchObject({ generating: false, result: null, error: "anthropic: overloaded" });

    const next = store.generate(req);
    expect(store.getState().error).toBeNull();
    const playlist = { id: "p", name: "Set", track_ids: [], tracks: [], reasoning: "", usage: {}, engine: "api" };
    bridge.callsOf("generate_playlist")[1].resolve(playlist);
    await next;
    expect(store.getState()).toMatchObject({ generating: false, result: playlist, error: null });

    store.reset();
    expect(store.getState()).toStrictEqual(aiInitial);
    expect(new Set(seen).size).toBe(seen.length);
    expect(bridge.listenerCount("analyze-progress") + bridge.listenerCount("dup-progress")).toBe(0);
  });

  it("cancels only while generating", async () => {
    const store = createAiStore();
    store.cancel();
    expect(bridge.callsOf("cancel_ai")).toHaveLength(0);
    const run = store.generate(req);
    store.cancel();
    expect(bridge.callsOf("cancel_ai")).toHaveLength(1);
    bridge.callsOf("cancel_ai")[0].reject("x");
    bridge.callsOf("generate_playlist")[0].reject("generation cancelled");
    await run;
    expect(store.getState().error).toBe("generation cancelled");
  });
});

describe("rekordboxStore", () => {
  it("checks at once on the first subscription, then every 5 s, also with no listener left", async () => {
    vi.useFakeTimers();
    const store = createRekordboxStore();
    expect(bridge.callsOf("rekordbox_status")).toHaveLength(0);
    const off = store.subscribe(() => {});
    store.subscribe(() => {})();
    expect(bridge.callsOf("rekordbox_status")).toHaveLength(1);
    bridge.callsOf("rekordbox_status")[0].resolve({ running: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState()).toMatchObject({ running: true, lastChecked: expect.any(Number) });

    off();
    await vi.advanceTimersByTimeAsync(4999);
    expect(bridge.callsOf("rekordbox_status")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("rekordbox_status")).toHaveLength(2);
    bridge.callsOf("rekordbox_status")[1].resolve({ running: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().running).toBe(false);

    // a failed check changes nothing
    const before = store.getState();
    await vi.advanceTimersByTimeAsync(5000);
    bridge.callsOf("rekordbox_status")[2].reject("boom");
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState()).toBe(before);
  });

  it("refresh checks once at once", async () => {
    const store = createRekordboxStore();
    expect(store.getInitialState()).toStrictEqual(rekordboxInitial);
    const done = store.refresh();
    expect(bridge.callsOf("rekordbox_status")).toHaveLength(1);
    bridge.callsOf("rekordbox_status")[0].resolve({ running: true });
    await done;
    await flush();
    expect(store.getState().running).toBe(true);
  });
});
