import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { ScansPage } from "./Scans";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.autoAnswer("get_stats", {
    counts: { tracks: 1200, analyzed: 1000, playlists: 0, dup_clusters: 0, ai_playlists: 0 },
    flag_counts: { low_bitrate: 2, truncated_3min: 5 },
    bpm_hist: [],
    lufs_hist: [
      { bucket: -14, n: 2 },
      { bucket: -9, n: 8 },
    ],
    last_sync_at: null,
    last_analyze_at: null,
    last_dup_at: null,
  });
});

const failedTrack = (id: string, path: string | null) => ({ id, title: `T ${id}`, path, analysis_error: "ffprobe hung" });

describe("Scans page", () => {
  it("lists failed and streamed tracks apart and retries the failed ones", async () => {
    bridge.autoAnswer("get_tracks", (args: Record<string, unknown> | undefined) =>
      (args as { query: { hasError?: boolean } }).query.hasError
        ? { tracks: [failedTrack("a", "/m/a.mp3"), failedTrack("s", "https://x/s"), failedTrack("b", "/m/b.mp3")], total: 3 }
        : { tracks: [], total: 0 },
    );
    render(<ScansPage />);
    await act(flush);
    expect(bridge.callsOf("get_tracks")[0].args).toStrictEqual({ query: { hasError: true, limit: 500 } });
    expect(screen.getByText("Errored tracks (2)")).toBeInTheDocument();
    expect(screen.getByText("Streamed tracks (1)")).toBeInTheDocument();
    expect(screen.getByText(/1,000 \/ 1,200 analyzed\./)).toBeInTheDocument();
    expect(screen.getByText("truncated 3min")).toHaveAttribute("data-variant", "danger");

    fireEvent.click(screen.getByRole("button", { name: "Retry these" }));
    await act(flush);
    expect(bridge.callsOf("analyze_tracks")[0].args).toStrictEqual({
      req: { scope: "selected", trackIds: ["a", "b"], limit: 2 },
    });
    expect(screen.getByRole("button", { name: "Retry these" })).toBeDisabled();
    expect(screen.getByLabelText("Scope")).toBeDisabled();
    // The run fails: the page shows no error and reloads its lists.
    await act(async () => {
      bridge.callsOf("analyze_tracks")[0].reject("python: analyzer exited 1");
      await flush();
    });
    expect(screen.queryByText(/analyzer exited/)).toBeNull();
    expect(bridge.callsOf("get_stats").length).toBeGreaterThanOrEqual(2);
    expect(bridge.callsOf("get_tracks").filter((c) => (c.args as { query: { hasError?: boolean } }).query.hasError).length).toBeGreaterThanOrEqual(2);
  });

  it("opens one flag row at a time and closes it again", async () => {
    bridge.autoAnswer("get_tracks", { tracks: [], total: 0 });
    render(<ScansPage />);
    await act(flush);
    const row = () => screen.getByText("truncated 3min").closest("button")!;
    fireEvent.click(row());
    expect(bridge.calls.at(-1)?.args).toStrictEqual({ query: { flag: "truncated_3min", limit: 500 } });
    await act(flush);
    expect(screen.getByText("No tracks match this flag.")).toBeInTheDocument();
    fireEvent.click(row());
    expect(screen.queryByText("No tracks match this flag.")).toBeNull();
    expect(screen.getAllByText(/LUFS$/).map((e) => e.textContent)).toStrictEqual(["-14 LUFS", "-9 LUFS"]);
  });

  it("shows a cancelled run as cancelled, muted, and only a finished run as Done", async () => {
    bridge.autoAnswer("get_tracks", { tracks: [], total: 0 });
    // A fresh analysis store, subscribed to this test's bridge.
    vi.resetModules();
    const { ScansPage: FreshScansPage } = await import("./Scans");
    render(<FreshScansPage />);
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "Scan everything" }));
    await act(async () => {
      bridge.emit("analyze-progress", { id: "t1", ok: 1, errors: 0, total: 14, flags: [], lufs: -9, error: null });
      bridge.emit("analyze-progress", { id: "t2", ok: 1, errors: 1, total: 14, flags: null, lufs: null, error: "ffprobe hung" });
      bridge.emit("analyze-progress", { id: "t3", ok: 2, errors: 1, total: 14, flags: [], lufs: -8, error: null });
    });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(bridge.callsOf("cancel_analyze")).toHaveLength(1);
    await act(async () => {
      bridge.callsOf("analyze_tracks")[0].reject("cancelled (analyzed 2 of 14 before cancel)");
      await flush();
    });
    expect(screen.queryByText(/^Done/)).toBeNull();
    const stopped = screen.getByText("Cancelled — 2 of 14 analyzed, 1 errors before the cancel.");
    expect(stopped).toHaveClass("text-muted-foreground");
    expect(stopped).not.toHaveClass("text-emerald-400");
    expect(screen.getByText("3 / 14 (21%)")).toBeInTheDocument();

    // The next run goes through: now it says Done, in green.
    fireEvent.click(screen.getByRole("button", { name: "Scan everything" }));
    expect(screen.queryByText(/^Cancelled/)).toBeNull();
    await act(async () => {
      bridge.emit("analyze-progress", { id: "t4", ok: 1, errors: 0, total: 1, flags: [], lufs: -9, error: null });
      bridge.callsOf("analyze_tracks")[1].resolve({ total: 1, ok: 1, errors: 0 });
      await flush();
    });
    expect(screen.getByText("Done — 1 analyzed.")).toHaveClass("text-emerald-400");
    expect(screen.queryByText(/^Cancelled/)).toBeNull();
  });
});
