import { beforeEach, describe, expect, it } from "vitest";
import * as api from "./api";
import { installFakeBridge, type FakeBridge } from "./test/fakeBridge";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

// [call, command, argument object]
const CASES: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
  ["syncRekordbox", () => api.syncRekordbox(), "sync_rekordbox", {}],
  ["getStats", () => api.getStats(), "get_stats", {}],
  ["getTracks()", () => api.getTracks(), "get_tracks", { query: {} }],
  ["getTracks(q)", () => api.getTracks({ q: "ab", limit: 5000 }), "get_tracks", { query: { q: "ab", limit: 5000 } }],
  ["analyzeTracks", () => api.analyzeTracks({ scope: "all", limit: 10000 }), "analyze_tracks", { req: { scope: "all", limit: 10000 } }],
  ["runDuplicates()", () => api.runDuplicates(), "run_duplicates", { req: { mode: "fast" } }],
  ["runDuplicates(deep)", () => api.runDuplicates("deep"), "run_duplicates", { req: { mode: "deep" } }],
  ["revealInFinder", () => api.revealInFinder("/x/y"), "reveal_in_finder", { path: "/x/y" }],
  ["cancelAnalyze", () => api.cancelAnalyze(), "cancel_analyze", {}],
  ["cancelDuplicates", () => api.cancelDuplicates(), "cancel_duplicates", {}],
  ["cancelAi", () => api.cancelAi(), "cancel_ai", {}],
  ["setClusterKeeper", () => api.setClusterKeeper("c1", "t2"), "set_cluster_keeper", { clusterId: "c1", trackId: "t2" }],
  ["clearClusterKeeper", () => api.clearClusterKeeper("c1"), "clear_cluster_keeper", { clusterId: "c1" }],
  ["setClusterIgnored", () => api.setClusterIgnored("c1", true), "set_cluster_ignored", { clusterId: "c1", ignored: true }],
  ["exportTracksAsPlaylist", () => api.exportTracksAsPlaylist("Set", ["a", "b"]), "export_tracks_as_playlist", { name: "Set", trackIds: ["a", "b"] }],
  ["rekordboxStatus", () => api.rekordboxStatus(), "rekordbox_status", {}],
  ["getDuplicates", () => api.getDuplicates(), "get_duplicates", {}],
  ["listPlaylists", () => api.listPlaylists(), "list_playlists", {}],
  ["exportPlaylist", () => api.exportPlaylist("p1"), "export_playlist", { id: "p1" }],
  [
    "generatePlaylist",
    () => api.generatePlaylist({ gigType: "club", mood: "dark", durationMin: 60 }),
    "generate_playlist",
    { req: { gigType: "club", mood: "dark", durationMin: 60 } },
  ],
  ["getSettings", () => api.getSettings(), "get_settings", {}],
  ["setAnthropicKey", () => api.setAnthropicKey("sk-1"), "set_anthropic_key", { req: { apiKey: "sk-1" } }],
  ["setAiProvider", () => api.setAiProvider("codex"), "set_ai_provider", { req: { provider: "codex" } }],
  ["openAiChat(claude)", () => api.openAiChat("claude"), "open_ai_chat", { req: { provider: "claude" } }],
  ["openAiChat()", () => api.openAiChat(), "open_ai_chat", { req: { provider: null } }],
  ["listRekordboxPlaylists", () => api.listRekordboxPlaylists(), "list_rekordbox_playlists", {}],
  ["affectedPlaylists", () => api.affectedPlaylists(["t1"]), "affected_playlists", { trackIds: ["t1"] }],
  ["backupRekordbox", () => api.backupRekordbox(), "backup_rekordbox", {}],
  ["listBackups", () => api.listBackups(), "list_backups", {}],
  ["previewSwapPlan", () => api.previewSwapPlan(), "preview_swap_plan", {}],
  ["exportSwapPlan", () => api.exportSwapPlan(), "export_swap_plan", {}],
];

describe("command wrappers", () => {
  it.each(CASES)("%s calls its command with exactly its argument object", async (_name, call, cmd, args) => {
    const p = call();
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].cmd).toBe(cmd);
    expect(bridge.calls[0].args).toStrictEqual(args);
    bridge.calls[0].resolve({ answer: cmd });
    await expect(p).resolves.toStrictEqual({ answer: cmd });
  });

  it("covers every command of the core once", () => {
    expect(new Set(CASES.map((c) => c[2])).size).toBe(28);
  });

  it("passes the command's result through and rejects with its error text unchanged", async () => {
    const ok = api.getTracks({ q: "x" });
    bridge.calls[0].resolve({ tracks: [], total: 0, limit: 200, offset: 0 });
    await expect(ok).resolves.toStrictEqual({ tracks: [], total: 0, limit: 200, offset: 0 });
    const failed = api.syncRekordbox();
    bridge.calls[1].reject("python: reader exited 2");
    await expect(failed).rejects.toBe("python: reader exited 2");
  });

  it("hands the payload of the progress events to the handlers", () => {
    const seen: unknown[] = [];
    const offA = api.onAnalyzeProgress((p) => seen.push(["a", p]));
    api.onDupProgress((p) => seen.push(["d", p]));
    const payload = { id: "t1", ok: 1, errors: 0, total: 3, flags: [], lufs: -9.5, error: null };
    bridge.emit("analyze-progress", payload);
    bridge.emit("dup-progress", { stage: "fingerprint", done: 2, total: 9 });
    offA();
    bridge.emit("analyze-progress", payload);
    expect(seen).toStrictEqual([
      ["a", payload],
      ["d", { stage: "fingerprint", done: 2, total: 9 }],
    ]);
  });

  it("turns a local file path into a URL of the local-file scheme through the bridge", () => {
    expect(api.assetUrl("/Users/dj/Library/Pioneer/rekordbox/share/a b.jpg")).toBe(
      "tracklume-asset://localhost/%2FUsers%2Fdj%2FLibrary%2FPioneer%2Frekordbox%2Fshare%2Fa%20b.jpg",
    );
  });
});
