import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { Frame } from "../components/Frame";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { TrackRow } from "../types";
import { LibraryPage, librarySubtitle, libraryQuery } from "./Library";

// jsdom does no layout: give elements a window-sized box so the row virtualiser has a
// viewport to fill.
Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 900 });
Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => 1200 });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.autoAnswer("rekordbox_status", { running: false });
});

function track(id: string, over: Partial<TrackRow> = {}): TrackRow {
  return {
    id, title: `Title ${id}`, artist: `Artist ${id}`, album: null, genre: null, bpm: 124.4, key: "8A",
    rating: 0, length_sec: 61, bitrate_kbps: 320, play_count: 0, date_added: null, color: null,
    integrated_lufs: null, true_peak_db: null, quality_flags: null, analyzed_at: null, analysis_error: null,
    path: `/music/${id}.mp3`, artwork_path: null, ...over,
  };
}

const answer = (i: number, tracks: TrackRow[], total = tracks.length) =>
  act(async () => {
    bridge.callsOf("get_tracks")[i].resolve({ tracks, total, limit: 5000, offset: 0 });
    await flush();
  });

const queries = () => bridge.callsOf("get_tracks").map((c) => (c.args as { query: unknown }).query);
const renderLibrary = () => render(<Frame><LibraryPage /></Frame>);

describe("Library page", () => {
  it("asks for the first 5000 by rating, descending, and shows loading… until the answer", async () => {
    renderLibrary();
    expect(queries()).toStrictEqual([{ sort: "rating", dir: "desc", limit: 5000 }]);
    expect(screen.getByText("loading…")).toBeInTheDocument();
    await answer(0, [track("a")]);
    expect(screen.queryByText("loading…")).toBeNull();
    expect(screen.getByText("Title a")).toBeInTheDocument();
    expect(screen.getByText("1 tracks.")).toBeInTheDocument();
  });

  it("shows only the answer to the latest query, whatever order the answers come in", async () => {
    renderLibrary();
    const search = screen.getByPlaceholderText("title, artist, album…");
    fireEvent.change(search, { target: { value: "a" } });
    fireEvent.change(search, { target: { value: "ab" } });
    expect(queries().slice(1)).toStrictEqual([
      { q: "a", sort: "rating", dir: "desc", limit: 5000 },
      { q: "ab", sort: "rating", dir: "desc", limit: 5000 },
    ]);
    await answer(2, [track("ab-match")]);
    await answer(1, [track("a-match"), track("a-2")]);
    await answer(0, [track("initial")]);
    expect(screen.getByText("Title ab-match")).toBeInTheDocument();
    expect(screen.queryByText("Title a-match")).toBeNull();
    expect(screen.queryByText("Title initial")).toBeNull();
  });

  it("sends BPM bounds as numbers and leaves out a cleared field", () => {
    renderLibrary();
    const min = screen.getByLabelText("BPM min");
    fireEvent.change(min, { target: { value: "120.5" } });
    fireEvent.change(screen.getByLabelText("BPM max"), { target: { value: "128" } });
    fireEvent.change(min, { target: { value: "" } });
    expect(queries().slice(1)).toStrictEqual([
      { bpmMin: 120.5, sort: "rating", dir: "desc", limit: 5000 },
      { bpmMin: 120.5, bpmMax: 128, sort: "rating", dir: "desc", limit: 5000 },
      { bpmMax: 128, sort: "rating", dir: "desc", limit: 5000 },
    ]);
  });

  it("flips the direction on the sorted header and sorts a new column descending", () => {
    renderLibrary();
    const header = (name: string) => screen.getByRole("columnheader", { name: new RegExp(`^${name}`) });
    expect(header("★")).toHaveTextContent("★ ↓");
    fireEvent.click(header("BPM"));
    expect(header("BPM")).toHaveTextContent("BPM ↓");
    fireEvent.click(header("BPM"));
    expect(header("BPM")).toHaveTextContent("BPM ↑");
    fireEvent.click(header("Title"));
    fireEvent.click(header("Key")); // not sortable
    fireEvent.click(header("Flags")); // not sortable
    expect(queries().map((q) => [(q as { sort: string }).sort, (q as { dir: string }).dir])).toStrictEqual([
      ["rating", "desc"],
      ["bpm", "desc"],
      ["bpm", "asc"],
      ["title", "desc"],
    ]);
    expect(header("Title")).toHaveTextContent("Title ↓");
    expect(header("Key")).not.toHaveClass("cursor-pointer");
    expect(header("Title")).toHaveClass("cursor-pointer");
  });

  it("renders the cells by the table's rules", async () => {
    renderLibrary();
    await answer(0, [
      track("x", {
        title: "", artist: "Someone", bpm: null, rating: 5, play_count: 12, length_sec: 3725,
        bitrate_kbps: null, integrated_lufs: -8.25, quality_flags: '["clipping_risk","short_clip"]',
        artwork_path: "/home/dj/Library/Pioneer/rekordbox/share/art.jpg",
      }),
      track("y", { rating: 0, play_count: 0, length_sec: null, quality_flags: "oops" }),
    ]);
    const [rowX, rowY] = screen.getAllByRole("row").slice(1);
    const cells = (row: HTMLElement) => within(row).getAllByRole("cell").map((c) => c.textContent);
    expect(cells(rowX)).toStrictEqual(["untitled", "Someone", "—", "8A", "5", "12", "62:05", "", "-8.3", "clipping riskshort clip"]);
    expect(cells(rowY)).toStrictEqual(["Title y", "Artist y", "124", "8A", "", "", "—", "320", "—", ""]);
    expect(within(rowX).getByText("clipping risk")).toHaveAttribute("data-variant", "danger");
    expect(within(rowX).getByText("short clip")).toHaveAttribute("data-variant", "muted");

    const img = rowX.querySelector("img")!;
    expect(img.getAttribute("src")).toBe(
      "tracklume-asset://localhost/" + encodeURIComponent("/home/dj/Library/Pioneer/rekordbox/share/art.jpg"),
    );
    expect(img).toHaveAttribute("loading", "lazy");
    fireEvent.error(img);
    expect(rowX.querySelector("img")).toBeNull();
    expect(rowX.querySelector('[data-artwork="none"]')).not.toBeNull();
    expect(rowY.querySelector('[data-artwork="none"]')).not.toBeNull();
  });

  it("renders only a window of a 5,000-row answer", async () => {
    renderLibrary();
    await answer(0, Array.from({ length: 5000 }, (_, i) => track(`t${i}`)), 7000);
    expect(screen.getByText("7,000 tracks · showing first 5,000.")).toBeInTheDocument();
    const rendered = document.querySelectorAll("tr[data-track-id]");
    expect(rendered.length).toBeGreaterThan(10);
    expect(rendered.length).toBeLessThan(100);
    expect(rendered[0]).toHaveAttribute("data-track-id", "t0");
  });

  it("keeps the rows it had when a query fails", async () => {
    renderLibrary();
    await answer(0, [track("kept")]);
    fireEvent.change(screen.getByPlaceholderText("title, artist, album…"), { target: { value: "z" } });
    await act(async () => {
      bridge.callsOf("get_tracks")[1].reject("db error: locked");
      await flush();
    });
    expect(screen.getByText("Title kept")).toBeInTheDocument();
  });
});

describe("Library helpers", () => {
  it("groups digits and says when fewer rows are shown than match", () => {
    expect(librarySubtitle(7000, 5000)).toBe("7,000 tracks · showing first 5,000.");
    expect(librarySubtitle(12, 12)).toBe("12 tracks.");
    expect(librarySubtitle(0, 0)).toBe("0 tracks.");
  });

  it("never sends offset, rating, flag or hasError and keeps a blank search", () => {
    expect(libraryQuery({ q: " ", bpmMin: "abc", bpmMax: "0", sort: "title", dir: "asc" })).toStrictEqual({
      q: " ",
      bpmMax: 0,
      sort: "title",
      dir: "asc",
      limit: 5000,
    });
  });
});
