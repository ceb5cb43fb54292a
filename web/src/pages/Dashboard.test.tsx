import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { StatsResponse } from "../types";
import { backupMessage, Dashboard } from "./Dashboard";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

const emptyStats: StatsResponse = {
  counts: { tracks: 0, analyzed: 0, playlists: 0, dup_clusters: 0, ai_playlists: 0 },
  flag_counts: {},
  bpm_hist: [],
  lufs_hist: [],
  last_sync_at: null,
  last_analyze_at: null,
  last_dup_at: null,
};

const settle = (i: number, cmd: string, how: "resolve" | "reject", value: unknown) =>
  act(async () => {
    bridge.callsOf(cmd)[i][how](value as never);
    await flush();
  });

const statValues = () => Array.from(document.querySelectorAll("[data-stat-value]")).map((e) => e.textContent);

describe("Dashboard", () => {
  it("shows dashes until the statistics arrive, then the figures of an empty library", async () => {
    render(<Dashboard />);
    expect(screen.getByText("Your Rekordbox library at a glance. Last synced never.")).toBeInTheDocument();
    expect(statValues()).toStrictEqual(["—", "—", "—", "—"]);
    expect(screen.getByText("Browse all tracks")).toBeInTheDocument();
    expect(screen.queryByText("No scan results yet. Run a scan on the Scans page.")).toBeNull();

    await settle(0, "get_stats", "resolve", emptyStats);
    expect(statValues()).toStrictEqual(["0", "0", "0", "0"]);
    expect(screen.getByText("not analyzed")).toBeInTheDocument();
    expect(screen.getByText("No scan results yet. Run a scan on the Scans page.")).toBeInTheDocument();
    expect(screen.getByText("0 tracks")).toBeInTheDocument();
  });

  it("lists the flag counts highest first with blanks for underscores", async () => {
    render(<Dashboard />);
    await settle(0, "get_stats", "resolve", {
      ...emptyStats,
      counts: { ...emptyStats.counts, tracks: 1234, analyzed: 1000 },
      flag_counts: { clipping_risk: 3, low_bitrate: 40, short_clip: 7 },
    });
    const lines = Array.from(document.querySelectorAll("[data-flag]")).map((e) => e.textContent);
    expect(lines).toStrictEqual(["low bitrate40", "short clip7", "clipping risk3"]);
    expect(screen.getByText("1000 analyzed")).toBeInTheDocument();
    expect(screen.getByText("1234 tracks")).toBeInTheDocument();
  });

  it("syncs with a busy button, reloads the statistics and shows a refusal unchanged", async () => {
    render(<Dashboard />);
    await settle(0, "get_stats", "resolve", emptyStats);
    fireEvent.click(screen.getByRole("button", { name: "Sync from Rekordbox" }));
    expect(screen.getByRole("button", { name: "Syncing…" })).toBeDisabled();
    await settle(0, "sync_rekordbox", "resolve", { tracks: 2, playlists: 1, deleted_tracks: 0, deleted_playlists: 0, ms: 5 });
    expect(bridge.callsOf("get_stats")).toHaveLength(2);
    await settle(1, "get_stats", "resolve", { ...emptyStats, counts: { ...emptyStats.counts, tracks: 2 } });
    expect(screen.getByRole("button", { name: "Sync from Rekordbox" })).toBeEnabled();
    expect(statValues()[0]).toBe("2");

    const refusal = "Rekordbox is currently running. Quit Rekordbox (⌘Q) and try again — it holds an exclusive lock on master.db while open.";
    fireEvent.click(screen.getByRole("button", { name: "Sync from Rekordbox" }));
    await settle(1, "sync_rekordbox", "reject", refusal);
    expect(screen.getByRole("alert")).toHaveTextContent(refusal);
    expect(bridge.callsOf("get_stats")).toHaveLength(2);

    // the next action clears the error
    fireEvent.click(screen.getByRole("button", { name: "Sync from Rekordbox" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("backs up, shows the copied files in MB and reveals the folder", async () => {
    render(<Dashboard />);
    fireEvent.click(screen.getByRole("button", { name: "Backup Rekordbox DB" }));
    expect(screen.getByRole("button", { name: "Backing up…" })).toBeDisabled();
    const dir = "/home/dj/Documents/tracklume-backups/rekordbox_2026-06-15_12-00-00";
    await settle(0, "backup_rekordbox", "resolve", {
      backup_dir: dir,
      copied: ["master.db", "master.db-wal", "master.db-shm"],
      bytes: 5452595,
    });
    expect(screen.getByText("Backed up 3 files (5.2 MB)")).toBeInTheDocument();
    expect(screen.getByText(dir)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Show in Finder" }));
    expect(bridge.callsOf("reveal_in_finder").map((c) => c.args)).toStrictEqual([{ path: dir }]);

    fireEvent.click(screen.getByRole("button", { name: "Backup Rekordbox DB" }));
    expect(screen.queryByText("Backed up 3 files (5.2 MB)")).toBeNull();
    await settle(1, "backup_rekordbox", "reject", 'Rekordbox database not found at "/home/dj/Library/Pioneer/rekordbox/master.db"');
    expect(screen.getByRole("alert")).toHaveTextContent('Rekordbox database not found at "/home/dj/Library/Pioneer/rekordbox/master.db"');
  });

  it.each([
    [[], 0, "Backed up 0 files (0.0 MB)"],
    [["master.db"], 1048576, "Backed up 1 files (1.0 MB)"],
    [["a", "b", "c"], 5452595, "Backed up 3 files (5.2 MB)"],
  ])("backup message %#", (copied, bytes, text) => {
    expect(backupMessage(copied, bytes)).toBe(text);
  });
});
