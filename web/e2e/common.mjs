// What the browser-test files share: the browser, the probe of the commands the core offers,
// a user with its host and page server, and small waiting and assertion helpers.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync, chmodSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { makeUser, missingCommands, openRelay, SHOTS_DIR, startHost, startPageServer, WEB_DIR } from "./harness.mjs";

export const HOST = process.env.TRACKLUME_HEADLESS;
const CHROMIUM = process.env.TRACKLUME_CHROMIUM;
export const REPO_PYTHON = join(WEB_DIR, "..", "python");

export async function launchBrowser() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

/** The commands of `probes` that this build of the core does not offer yet. */
export async function probeMissing(probes) {
  const user = makeUser();
  const host = startHost(HOST, user);
  try {
    return await missingCommands(host, probes);
  } finally {
    await host.close();
    user.cleanup();
  }
}

/**
 * One browser for the tests of a file, and which commands of `probes` the core does not offer:
 * registers the hooks that start and close them; `browser` and `missing` are set once they ran.
 */
export function browserSuite(name, probes) {
  const suite = { browser: undefined, missing: [] };
  before(async () => {
    suite.browser = await launchBrowser();
    suite.missing = await probeMissing(probes);
    if (suite.missing.length) console.log(`# ${name}: the core does not offer yet: ${suite.missing.join(", ")}`);
  });
  after(async () => {
    await suite.browser?.close();
  });
  return suite;
}

/** Skips a test whose commands the core does not offer yet; says so. */
export function needs(t, missing, ...cmds) {
  const lacking = cmds.filter((c) => missing.includes(c));
  if (lacking.length) t.skip(`the core does not offer ${lacking.join(", ")} yet`);
  return lacking.length === 0;
}

/** A user, a host and a page server for one group of tests. */
export async function setup(browser, { prepare, hostPath } = {}) {
  const user = makeUser();
  const project = user.env.TRACKLUME_PROJECT_ROOT;
  // The real XML writer, so exports are real files.
  for (const f of ["playlist_xml_writer.py"]) copyFileSync(join(REPO_PYTHON, f), join(project, "python", f));
  // `prepare` may change the user's environment and return the program that starts the host.
  const host = startHost((await prepare?.(user)) ?? hostPath ?? HOST, user);
  const server = await startPageServer(user.rekordboxDir);
  const relays = [];
  return {
    user,
    host,
    server,
    project,
    /** Writes a helper script into the user's project folder. */
    script(name, lines) {
      const path = join(project, "python", name);
      mkdirSync(dirname(path), { recursive: true });
      writeFileSync(path, lines.join("\n") + "\n");
      chmodSync(path, 0o755);
      return path;
    },
    async relay() {
      const r = await openRelay(browser, { host, server });
      relays.push(r);
      return r;
    },
    async teardown() {
      for (const r of relays) await r.close();
      await server.close();
      await host.close();
      user.cleanup();
    },
  };
}

/** Gives the user `library` and imports it into the host; the test fails when the import does. */
export async function syncLibrary(env, library) {
  env.user.setLibrary(library);
  const r = await env.host.call("sync_rekordbox", {});
  assert.ok("ok" in r, `sync failed: ${r.err}`);
}

export function shoot(page, name) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  return page.screenshot({ path: join(SHOTS_DIR, name), fullPage: false });
}

export async function assertText(locator, text) {
  try {
    await locator.filter({ hasText: text }).first().waitFor({ timeout: 10_000 });
  } catch {
    // fall through to a readable failure
  }
  assert.equal((await locator.first().textContent())?.trim(), text);
}

export async function waitUntil(cond, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error("condition not reached in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const nav = (page, name) => page.locator('nav[aria-label="Main"]').getByRole("link", { name });
/** The links of the main navigation marked as the current page. */
export const currentNav = (page) => page.locator('nav[aria-label="Main"] a[aria-current="page"]');
export const subtitle = (page) => page.locator("header p").first();

/** A playlist or folder entry of a library dump. */
export const playlist = (id, name, trackIds, folder = false) => ({
  id,
  name,
  is_folder: folder,
  is_smart: false,
  track_ids: trackIds,
  created_at: "2026-01-01",
  updated_at: "2026-01-01",
});

/**
 * Buttons, links and column headers of the main area that are cut (their text wider than
 * their box), lie outside it or are covered at their centre by something else; and whether
 * the page is wider than the window.
 */
export function cutOrCovered(page) {
  return page.evaluate(() => {
    const main = document.querySelector("main");
    const m = main.getBoundingClientRect();
    const right = m.left + main.clientWidth;
    const bad = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth || main.scrollWidth > main.clientWidth) bad.push("wider than the window");
    for (const el of main.querySelectorAll("button, a, [data-track-head] th")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.bottom <= m.top || r.top >= m.bottom) continue;
      const label = (el.textContent || el.title || el.tagName).trim().slice(0, 40);
      if (el.scrollWidth > el.clientWidth + 1) bad.push(`cut: ${label}`);
      if (r.right > right + 0.5 || r.left < m.left - 0.5) bad.push(`outside: ${label}`);
      const y = Math.min(Math.max(r.top + r.height / 2, m.top + 1), m.bottom - 1);
      const hit = document.elementFromPoint(r.left + r.width / 2, y);
      if (hit && !el.contains(hit) && !hit.contains(el) && !hit.closest("[data-pinned-head]")) bad.push(`covered: ${label}`);
    }
    return bad;
  });
}

/** Where the AI Builder's Generate button and its two cards lie. */
export function builderLayout(page) {
  return page.evaluate(() => {
    const b = [...document.querySelectorAll("main button")].find((x) => x.textContent === "Generate playlist");
    b.scrollIntoView({ block: "center" });
    const c = document.querySelector("[data-brief-card]").getBoundingClientRect();
    const r = document.querySelector("[data-result-card]").getBoundingClientRect();
    const br = b.getBoundingClientRect();
    const hit = document.elementFromPoint(br.right - 4, br.top + br.height / 2);
    return {
      inCard: br.right <= c.right - 8 && br.left >= c.left,
      onTop: b.contains(hit),
      whole: b.scrollWidth <= b.clientWidth,
      stacked: r.top >= c.bottom,
    };
  });
}
