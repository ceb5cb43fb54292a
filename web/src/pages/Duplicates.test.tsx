import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { ClusterRow } from "../types";
import { DuplicatesPage } from "./Duplicates";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.autoAnswer("get_stats", {
    counts: {},
    flag_counts: {},
    bpm_hist: [],
    lufs_hist: [],
    last_sync_at: new Date().toISOString(),
    last_analyze_at: null,
    last_dup_at: null,
  });
  bridge.autoAnswer("rekordbox_status", { running: false });
});

const member = (track_id: string, keeper: boolean) => ({
  cluster_id: "c1",
  track_id,
  similarity: 0.98,
  is_keeper: keeper ? 1 : 0,
  reason: "",
  title: `Song ${track_id}`,
  artist: "Artist",
  bpm: 127.6,
  key: "8A",
  length_sec: 301,
  bitrate_kbps: 256,
  actual_bitrate_kbps: 250,
  analyzed_at: "2026-01-01T00:00:00+00:00",
  filesize_bytes: 5452595,
  path: `/m/${track_id}.mp3`,
});

const clusters = (keeper: string): ClusterRow[] => [
  {
    cluster_id: "c1",
    confidence: 0.951,
    method: "fingerprint",
    keep_track_id: "a",
    auto_keep_track_id: "a",
    user_keep_track_id: keeper === "a" ? null : keeper,
    ignored: 0,
    members: ["a", "b", "c"].map((id) => member(id, id === keeper)),
  },
];

const commands = () => bridge.calls.map((c) => c.cmd).filter((c) => c !== "get_stats" && c !== "rekordbox_status");

describe("Duplicates page", () => {
  it("reloads clusters, the playlists of the losers and the plan, and again after a pick", async () => {
    bridge.autoAnswer("get_duplicates", { clusters: clusters("a") });
    bridge.autoAnswer("affected_playlists", [
      { track_id: "b", playlist_id: "p1", playlist_name: "Peak" },
      { track_id: "c", playlist_id: "p1", playlist_name: "Peak" },
      { track_id: "c", playlist_id: "p2", playlist_name: "Warm" },
    ]);
    bridge.autoAnswer("preview_swap_plan", { items: [], total_swaps: 0, trash_count: 2 });
    render(<DuplicatesPage />);
    await act(flush);
    await act(flush);
    expect(commands()).toStrictEqual(["get_duplicates", "affected_playlists", "preview_swap_plan"]);
    expect(bridge.callsOf("affected_playlists")[0].args).toStrictEqual({ trackIds: ["b", "c"] });
    expect(screen.getByText("2 Rekordbox playlists reference at least one duplicate-loser.")).toBeInTheDocument();
    expect(screen.getByText("near-identical")).toBeInTheDocument();
    expect(document.querySelector('[data-member-id="a"] [data-kbps]')).toHaveAttribute("title", "250 kbps (from audio analysis)");
    expect(screen.getByText(/^No playlists reference any of your duplicates — then collects all 2 losing tracks into a/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Export cleanup plan" })).toBeEnabled();
    expect(document.querySelector("[data-import-warning]")).toBeNull(); // synced just now

    bridge.autoAnswer("get_duplicates", { clusters: clusters("b") });
    bridge.autoAnswer("set_cluster_keeper", null);
    fireEvent.click(screen.getAllByRole("button", { name: "Pick" })[0]);
    await act(flush);
    await act(flush);
    expect(bridge.callsOf("set_cluster_keeper")[0].args).toStrictEqual({ clusterId: "c1", trackId: "b" });
    expect(commands().slice(3)).toStrictEqual(["set_cluster_keeper", "get_duplicates", "affected_playlists", "preview_swap_plan"]);
    expect(bridge.callsOf("affected_playlists")[1].args).toStrictEqual({ trackIds: ["a", "c"] });
    expect(screen.getByText("manual")).toHaveAttribute("title", "You manually picked the keeper for this cluster");
    expect(screen.getByRole("button", { name: "Reset" })).toBeInTheDocument();
  });

  it("lists no playlists beside a cluster whose keeper left the library, since the plan leaves it out", async () => {
    // Cluster c2's keeper k was deleted in rekordbox and is gone after a re-sync.
    const c2 = (keeper: string | null): ClusterRow => ({
      ...clusters("a")[0],
      cluster_id: "c2",
      keep_track_id: "k",
      auto_keep_track_id: "k",
      members: ["d", "e"].map((id) => ({ ...member(id, id === keeper), cluster_id: "c2" })),
    });
    const uses: Record<string, string> = { b: "Peak", c: "Peak", d: "Warm", e: "Late" };
    const lookUp = (args: Record<string, unknown> | undefined) =>
      (args?.trackIds as string[]).map((id) => ({ track_id: id, playlist_id: uses[id], playlist_name: uses[id] }));
    bridge.autoAnswer("get_duplicates", { clusters: [...clusters("a"), c2("d")] });
    bridge.autoAnswer("affected_playlists", lookUp);
    bridge.autoAnswer("preview_swap_plan", { items: [], total_swaps: 0, trash_count: 3 });
    render(<DuplicatesPage />);
    await act(flush);
    await act(flush);
    const playlistsOf = (id: string) => document.querySelector(`[data-member-id="${id}"] [data-playlists]`);
    expect(bridge.callsOf("affected_playlists")[0].args).toStrictEqual({ trackIds: ["b", "c", "e"] });
    expect(playlistsOf("e")).toHaveTextContent("Late");
    expect(screen.getByText("2 Rekordbox playlists reference at least one duplicate-loser.")).toBeInTheDocument();

    // After the re-sync: the playlists cannot be read at first, and the page keeps the map it
    // had, but lists and counts nothing of c2's copies; then they are read again.
    bridge.autoAnswer("get_duplicates", { clusters: [...clusters("a"), c2(null)] });
    bridge.autoAnswer("set_cluster_keeper", null);
    bridge.autoAnswer("affected_playlists", () => {
      throw new Error("db: locked");
    });
    const pick = async () => {
      fireEvent.click(screen.getAllByRole("button", { name: "Pick" })[0]);
      await act(flush);
      await act(flush);
    };
    await pick();
    expect(bridge.callsOf("affected_playlists")[1].args).toStrictEqual({ trackIds: ["b", "c"] });
    expect(document.querySelector('[data-cluster-id="c2"] [data-keeper]')).toBeNull();
    expect(playlistsOf("d")).toHaveTextContent(/^—$/);
    expect(playlistsOf("e")).toHaveTextContent(/^—$/);
    expect(playlistsOf("b")).toHaveTextContent("Peak");
    expect(screen.getByText("1 Rekordbox playlists reference at least one duplicate-loser.")).toBeInTheDocument();

    bridge.autoAnswer("affected_playlists", lookUp);
    await pick();
    expect(bridge.callsOf("affected_playlists")[2].args).toStrictEqual({ trackIds: ["b", "c"] });
    expect(playlistsOf("e")).toHaveTextContent(/^—$/);
    expect(screen.getByText("1 Rekordbox playlists reference at least one duplicate-loser.")).toBeInTheDocument();
  });

  it("keeps what it showed when a command fails and counts a failed preview as an empty plan", async () => {
    bridge.autoAnswer("get_duplicates", { clusters: clusters("a") });
    bridge.autoAnswer("affected_playlists", []);
    render(<DuplicatesPage />);
    await act(flush);
    await act(async () => {
      bridge.callsOf("preview_swap_plan")[0].reject("db: locked");
      await flush();
    });
    expect(screen.getByText("No duplicate-losers yet. Run a duplicate scan first.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Export cleanup plan" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Ignore" }));
    await act(async () => {
      bridge.callsOf("set_cluster_ignored")[0].reject("db: locked");
      await flush();
    });
    expect(bridge.callsOf("set_cluster_ignored")[0].args).toStrictEqual({ clusterId: "c1", ignored: true });
    expect(bridge.callsOf("get_duplicates")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector('[data-cluster-id="c1"]')).not.toBeNull();
  });

  it("shows the empty card on an empty database", async () => {
    bridge.autoAnswer("get_duplicates", { clusters: [] });
    bridge.autoAnswer("preview_swap_plan", { items: [], total_swaps: 0, trash_count: 0 });
    render(<DuplicatesPage />);
    await act(flush);
    await act(flush);
    expect(commands()).toStrictEqual(["get_duplicates", "preview_swap_plan"]);
    expect(document.querySelector("[data-no-clusters]")).toHaveTextContent(
      "No duplicate clusters yet. Click Fast scan or Deep scan to start.",
    );
    expect(document.querySelector("[data-plan-card]")).toBeNull();
  });

  it("says nothing of VBR in the bit-rate tooltip of a FLAC copy, and keeps it for the MP3", async () => {
    const [c] = clusters("a");
    c.members[0] = { ...c.members[0], path: "/m/a.flac", bitrate_kbps: 1411, actual_bitrate_kbps: 912 };
    c.members[1] = { ...c.members[1], bitrate_kbps: 256, actual_bitrate_kbps: 241 };
    bridge.autoAnswer("get_duplicates", { clusters: [c] });
    bridge.autoAnswer("affected_playlists", []);
    bridge.autoAnswer("preview_swap_plan", { items: [], total_swaps: 0, trash_count: 0 });
    render(<DuplicatesPage />);
    await act(flush);
    const kbps = (id: string) => document.querySelector(`[data-member-id="${id}"] [data-kbps]`);
    expect(kbps("a")).toHaveTextContent("912");
    expect(kbps("a")).toHaveAttribute("title", "Analyzer measured 912 kbps (avg); Rekordbox stored 1411.");
    expect(kbps("b")).toHaveAttribute("title", "Analyzer measured 241 kbps (avg); Rekordbox stored 256. Probably VBR.");
  });
});
