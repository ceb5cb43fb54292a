import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { initRouter, navigate, normalisePath } from "./router";
import { isKnownPath } from "./routes";
import { dupStore, rekordboxStore } from "./stores";
import { flush, installFakeBridge, type FakeBridge } from "./test/fakeBridge";

// The stores are the page context's singletons and subscribe to the bridge once, so the
// whole file shares one bridge.
const bridge: FakeBridge = installFakeBridge();
beforeEach(() => {
  bridge.calls.length = 0;
  bridge.autoAnswer("rekordbox_status", { running: false });
  bridge.autoAnswer("get_tracks", { tracks: [], total: 0, limit: 5000, offset: 0 });
  window.history.replaceState(null, "", "/");
  initRouter(isKnownPath);
});

const current = () =>
  within(screen.getByRole("navigation", { name: "Main" }))
    .queryAllByRole("link")
    .filter((a) => a.getAttribute("aria-current") === "page")
    .map((a) => a.textContent);

describe("frame and routing", () => {
  it("lists the eight entries in order and marks only the current one", async () => {
    render(<App />);
    const nav = within(screen.getByRole("navigation", { name: "Main" }));
    expect(nav.getAllByRole("link").map((a) => [a.textContent, a.getAttribute("href")])).toStrictEqual([
      ["Dashboard", "/"],
      ["Library", "/library"],
      ["RB Playlists", "/rekordbox-playlists"],
      ["Scans", "/scans"],
      ["Duplicates", "/duplicates"],
      ["AI Builder", "/playlist-builder"],
      ["AI History", "/playlists"],
      ["Settings", "/settings"],
    ]);
    expect(current()).toStrictEqual(["Dashboard"]);
    expect(screen.getByText("Built for Rekordbox 6/7")).toBeInTheDocument();

    fireEvent.click(nav.getByRole("link", { name: "Library" }));
    expect(window.location.pathname).toBe("/library");
    // Pages other than the Dashboard load when first opened.
    expect(await screen.findByRole("heading", { level: 1, name: "Library" })).toBeInTheDocument();
    expect(current()).toStrictEqual(["Library"]);
    await act(flush);
  });

  it.each([
    ["/playlist-import", "Playlist Import"],
    ["/artwork", "Artwork"],
    ["/downloads", "Downloads"],
    ["/xdj-az", "XDJ-AZ"],
  ])("%s shows its heading and the notice, with no entry current and no command", (route, heading) => {
    render(<App />);
    const before = bridge.calls.length;
    act(() => navigate(route));
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent(heading);
    expect(screen.getByText("This feature is not available in this build.")).toBeInTheDocument();
    expect(current()).toStrictEqual([]);
    expect(bridge.calls.slice(before).filter((c) => c.cmd !== "rekordbox_status")).toStrictEqual([]);
  });

  it("shows the not-found page for a move to a route without a page", () => {
    render(<App />);
    act(() => navigate("/nowhere"));
    expect(screen.getByText("404")).toBeInTheDocument();
    expect(screen.getByText("This page could not be found.")).toBeInTheDocument();
  });

  it("shows the Dashboard for a full load of an unknown path, the page of a known one", async () => {
    window.history.replaceState(null, "", "/nowhere");
    initRouter(isKnownPath);
    const { unmount } = render(<App />);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Dashboard");
    unmount();
    window.history.replaceState(null, "", "/library");
    initRouter(isKnownPath);
    render(<App />);
    expect(await screen.findByRole("heading", { level: 1, name: "Library" })).toBeInTheDocument();
  });

  it("keeps a running job across page changes, with its badge in the sidebar", async () => {
    render(<App />);
    void dupStore.start("fast");
    await act(flush);
    const dupLink = () => screen.getByRole("link", { name: /Duplicates/ });
    expect(dupLink()).toHaveTextContent("Duplicates…");
    act(() => navigate("/library"));
    act(() => bridge.emit("dup-progress", { stage: "fingerprint", done: 5, total: 10 }));
    act(() => navigate("/duplicates"));
    expect(dupLink()).toHaveTextContent("Duplicates50%");
    expect(dupStore.getState()).toMatchObject({ scanning: true, stage: "fingerprint", done: 5, total: 10 });
    await act(async () => {
      bridge.callsOf("run_duplicates")[0].resolve({ mode: "fast" });
      await flush();
    });
    expect(dupLink()).toHaveTextContent(/^Duplicates$/);
  });

  it("shows the rekordbox banner while the probe says running", async () => {
    render(<App />);
    await act(flush);
    expect(document.querySelector("[data-rekordbox-banner]")).toBeNull();
    bridge.autoAnswer("rekordbox_status", { running: true });
    await act(() => rekordboxStore.refresh());
    expect(screen.getByRole("status")).toHaveTextContent(
      "Rekordbox is open. Sync from Rekordbox won't work while it has master.db locked. Quit Rekordbox (⌘Q) to refresh your library data.",
    );
    bridge.autoAnswer("rekordbox_status", { running: false });
    await act(() => rekordboxStore.refresh());
    expect(document.querySelector("[data-rekordbox-banner]")).toBeNull();
  });
});

describe("normalisePath", () => {
  it.each([
    ["/", "/"],
    ["/index.html", "/"],
    ["/library", "/library"],
    ["/library/", "/library"],
    ["/library.html", "/library"],
    ["/404.html", "/404"],
    ["/xdj-az", "/xdj-az"],
  ])("%s → %s", (raw, path) => {
    expect(normalisePath(raw)).toBe(path);
  });
});
