// The first frame in the page files: shown before the main script has run, the right one
// on every route, and taken over by the script without being drawn again.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { assertText, browserSuite, currentNav, needs, setup, subtitle } from "./common.mjs";

const suite = browserSuite("first frame", [["get_stats", {}]]);

/** Holds the main script back until `release()`; the page shows only what its file holds. */
async function holdMainScript(page) {
  let release;
  const released = new Promise((r) => (release = r));
  let requested = false;
  await page.route(/\/static\/index-[^/]*\.js$/, async (route) => {
    requested = true;
    await released;
    await route.continue();
  });
  return { release: () => release(), requested: () => requested };
}

/** Opens `path` with the main script held back; the console's errors are collected. */
async function openHeld(env, path) {
  const relay = await env.relay();
  const { page } = relay;
  const consoleErrors = [];
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  const script = await holdMainScript(page);
  await relay.goto(path);
  return { relay, page, consoleErrors, script };
}

describe("the first frame", () => {
  test("/ shows the frame and the Dashboard's first state before the script, and the script takes it over", async (t) => {
    if (!needs(t, suite.missing, "get_stats")) return;
    const env = await setup(suite.browser);
    try {
      const { relay, page, consoleErrors, script } = await openHeld(env, "/");
      assert.equal(script.requested(), true);
      // Before any script of ours has run: the page file's own markup.
      assert.deepEqual(await currentNav(page).allTextContents(), ["Dashboard"]);
      await page.getByText("Built for Rekordbox 6/7").waitFor();
      await assertText(page.locator("h1"), "Dashboard");
      await assertText(subtitle(page), "Your Rekordbox library at a glance. Last synced never.");
      assert.deepEqual(await page.locator("[data-stat-value]").allTextContents(), ["—", "—", "—", "—"]);
      assert.equal(relay.calls.length, 0);
      await page.evaluate(() => {
        window.__builtHeading = document.querySelector("h1");
      });

      script.release();
      await page.getByText("No scan results yet. Run a scan on the Scans page.").waitFor();
      assert.deepEqual(await page.locator("[data-stat-value]").allTextContents(), ["0", "0", "0", "0"]);
      // The very heading parsed from the file is still the one on screen: taken over, not redrawn.
      assert.equal(await page.evaluate(() => window.__builtHeading === document.querySelector("h1")), true);
      assert.deepEqual(consoleErrors, []);
      assert.deepEqual(relay.errors, []);
    } finally {
      await env.teardown();
    }
  });

  test("another route shows its own entry current and never the Dashboard", async () => {
    const env = await setup(suite.browser);
    try {
      const { relay, page, consoleErrors, script } = await openHeld(env, "/library");
      assert.deepEqual(await currentNav(page).allTextContents(), ["Library"]);
      await page.getByText("Built for Rekordbox 6/7").waitFor();
      assert.equal(await page.locator("h1").count(), 0);
      assert.equal(await page.getByText("Your Rekordbox library at a glance.").count(), 0);

      script.release();
      await assertText(page.locator("h1"), "Library");
      assert.deepEqual(await currentNav(page).allTextContents(), ["Library"]);
      assert.deepEqual(consoleErrors, []);
      assert.deepEqual(relay.errors, []);
    } finally {
      await env.teardown();
    }
  });
});
