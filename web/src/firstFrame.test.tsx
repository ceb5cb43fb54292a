import { act } from "@testing-library/react";
import { createRoot, hydrateRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { afterEach, describe, expect, it, vi } from "vitest";
import { isPartial, renderFirstFrame, withFirstFrame } from "./firstFrame";
import { FIRST_FRAME_ATTR, PARTIAL_FRAME_ATTR } from "./firstTree";
import { installFakeBridge } from "./test/fakeBridge";

// The page files carry the first frame rendered at build time; the window's script must
// draw exactly the same tree first, or the frame would change (or React would throw the
// markup away) when the script takes over. No command answers here: the first frame is
// what is drawn before any answer.
installFakeBridge();
const mounted: { unmount(): void }[] = [];

afterEach(() => {
  act(() => mounted.splice(0).forEach((r) => r.unmount()));
  document.body.replaceChildren();
});

/**
 * A fresh page context, as the window starts with: the modules loaded anew, so no page that
 * loads when first opened has been loaded yet (another test's render may have fetched them).
 */
async function freshPage() {
  vi.resetModules();
  const [frame, tree, router, routes] = await Promise.all([
    import("./firstFrame"),
    import("./firstTree"),
    import("./router"),
    import("./routes"),
  ]);
  return {
    renderFirstFrame: frame.renderFirstFrame,
    firstTree: tree.firstTree,
    openAt(path: string) {
      window.history.replaceState(null, "", path);
      router.initRouter(routes.isKnownPath);
    },
  };
}

function element(html = ""): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = html;
  document.body.append(el);
  return el;
}

/** The tree without React's boundary markers (comments), which the script's own render has not. */
function withoutMarkers(el: HTMLElement): HTMLElement {
  const copy = el.cloneNode(true) as HTMLElement;
  const walk = document.createTreeWalker(copy, NodeFilter.SHOW_COMMENT);
  const comments: Node[] = [];
  while (walk.nextNode()) comments.push(walk.currentNode);
  comments.forEach((c) => c.parentNode?.removeChild(c));
  copy.querySelectorAll("template").forEach((t) => t.remove());
  copy.normalize();
  return copy;
}

/** What the window's script draws first at `path` with nothing to take over. */
async function scriptFirst(path: string): Promise<HTMLElement> {
  const page = await freshPage();
  page.openAt(path);
  const el = element();
  const root = createRoot(el);
  mounted.push(root);
  flushSync(() => root.render(page.firstTree()));
  return withoutMarkers(el);
}

const FULL = ["/", "/artwork", "/downloads", "/playlist-import", "/xdj-az", "/404", "/_not-found"];
const LAZY = ["/library", "/rekordbox-playlists", "/scans", "/duplicates", "/playlist-builder", "/playlists", "/settings"];

describe("the first frame in the page files", () => {
  it.each(FULL)("%s: the script takes the built markup over, and it is what the script draws", async (path) => {
    const expected = await scriptFirst(path);
    const page = await freshPage();
    const markup = page.renderFirstFrame(path);
    expect(isPartial(markup)).toBe(false);

    page.openAt(path);
    const el = element(markup);
    const before = [...el.querySelectorAll("*")];
    const recovered: unknown[] = [];
    const root = hydrateRoot(el, page.firstTree(), { onRecoverableError: (e) => recovered.push(e) });
    mounted.push(root);
    await act(async () => {});
    expect(recovered).toStrictEqual([]);
    // Taken over node for node: the very elements parsed from the page file are on screen.
    expect([...el.querySelectorAll("*")]).toStrictEqual(before);
    expect(withoutMarkers(el).outerHTML).toBe(expected.outerHTML);
  });

  it.each(LAZY)("%s: the built frame is the script's first frame (sidebar, empty main area)", async (path) => {
    const drawn = await scriptFirst(path);
    const markup = (await freshPage()).renderFirstFrame(path);
    expect(isPartial(markup)).toBe(true);
    const built = withoutMarkers(element(markup));
    expect(built.querySelector("main > div:last-child")?.childNodes).toHaveLength(0);
    expect(built.outerHTML).toBe(drawn.outerHTML);
  });

  it("shows the frame and the Dashboard's first state on /", () => {
    const el = element(renderFirstFrame("/"));
    const current = [...el.querySelectorAll('nav a[aria-current="page"]')].map((a) => a.textContent);
    expect(current).toStrictEqual(["Dashboard"]);
    expect([...el.querySelectorAll("nav a")].map((a) => a.textContent)).toStrictEqual([
      "Dashboard",
      "Library",
      "RB Playlists",
      "Scans",
      "Duplicates",
      "AI Builder",
      "AI History",
      "Settings",
    ]);
    expect(el.textContent).toContain("Built for Rekordbox 6/7");
    expect(el.querySelector("h1")?.textContent).toBe("Dashboard");
    expect(el.textContent).toContain("Your Rekordbox library at a glance. Last synced never.");
    expect([...el.querySelectorAll("[data-stat-value]")].map((v) => v.textContent)).toStrictEqual(["—", "—", "—", "—"]);
    expect(el.textContent).toContain("Browse all tracks");
  });

  it("never shows the Dashboard on another route, and marks that route's entry", () => {
    const entry: Record<string, string | null> = { "/library": "Library", "/scans": "Scans", "/settings": "Settings", "/404": null };
    for (const [path, label] of Object.entries(entry)) {
      const el = element(renderFirstFrame(path));
      expect(el.textContent).not.toContain("Your Rekordbox library at a glance.");
      const current = [...el.querySelectorAll('nav a[aria-current="page"]')].map((a) => a.textContent);
      expect(current).toStrictEqual(label ? [label] : []);
    }
    expect(element(renderFirstFrame("/404")).textContent).toContain("This page could not be found.");
  });
});

describe("a built page file", () => {
  const template = [
    "<html><head>",
    '<script type="module" crossorigin src="/static/index-abc.js"></script>',
    '<link rel="stylesheet" crossorigin href="/static/index-abc.css">',
    '</head><body><div id="root"></div></body></html>',
  ].join("");
  const parse = (html: string) => new DOMParser().parseFromString(html, "text/html");

  it("holds the route's first frame and starts the main script after it", () => {
    const doc = parse(withFirstFrame(template, "/"));
    const root = doc.getElementById("root")!;
    expect(root.getAttribute(FIRST_FRAME_ATTR)).toBe("/");
    expect(root.hasAttribute(PARTIAL_FRAME_ATTR)).toBe(false);
    expect(root.innerHTML).toBe(renderFirstFrame("/"));
    // The main script no longer runs straight after parsing: it is preloaded, and a small
    // script starts it after the first frame.
    expect(doc.querySelector("script[src]")).toBeNull();
    expect(doc.querySelector('link[rel="modulepreload"]')?.getAttribute("href")).toBe("/static/index-abc.js");
    const start = [...doc.querySelectorAll("script")].map((s) => s.textContent ?? "");
    expect(start).toHaveLength(1);
    expect(start[0]).toContain('import("/static/index-abc.js")');
    expect(start[0]).toContain("requestAnimationFrame");
    expect(doc.querySelector('link[rel="stylesheet"]')?.getAttribute("href")).toBe("/static/index-abc.css");
  });

  it("marks a frame without its page, so that the script draws it afresh", () => {
    const root = parse(withFirstFrame(template, "/library")).getElementById("root")!;
    expect(root.getAttribute(FIRST_FRAME_ATTR)).toBe("/library");
    expect(root.hasAttribute(PARTIAL_FRAME_ATTR)).toBe(true);
  });

  it("refuses a page without an empty root or a main script", () => {
    expect(() => withFirstFrame("<body></body>", "/")).toThrow();
    expect(() => withFirstFrame('<body><div id="root"></div></body>', "/")).toThrow();
  });
});
