// The built pages against the real core, through the headless host.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { assertText, browserSuite, currentNav, cutOrCovered, nav, needs, setup, shoot, subtitle, waitUntil } from "./common.mjs";
import { nextFrame } from "./harness.mjs";
import { bigLibrary } from "./library.mjs";

// The probe polls every 5 s; the banner must follow within that, plus the time of one probe.
const BANNER_WAIT_MS = 6000;

const suite = browserSuite("pages", [
  ["get_stats", {}],
  ["get_tracks", { query: {} }],
  ["sync_rekordbox", {}],
  ["backup_rekordbox", {}],
  ["reveal_in_finder", { path: "" }],
  ["rekordbox_status", {}],
  ["analyze_tracks", { req: { scope: "selected", trackIds: [] } }],
]);

const statValues = (page) => page.locator("[data-stat-value]").allTextContents();
const libraryQueries = (relay) => relay.callsOf("get_tracks").map((c) => c.args.query);

describe("first start with an empty database", () => {
  test("dashboard shows never, dashes then zeros, and no scan results", async (t) => {
    if (!needs(t, suite.missing, "get_stats")) return;
    const env = await setup(suite.browser);
    try {
      const relay = await env.relay();
      const { page } = relay;
      const stats = relay.hold((c) => c.cmd === "get_stats");
      await relay.goto("/");
      await stats.waitHeld();
      await assertText(subtitle(page), "Your Rekordbox library at a glance. Last synced never.");
      assert.deepEqual(await statValues(page), ["—", "—", "—", "—"]);
      stats.release();
      await page.getByText("No scan results yet. Run a scan on the Scans page.").waitFor();
      assert.deepEqual(await statValues(page), ["0", "0", "0", "0"]);
      assert.equal(await page.locator("[data-stat-hint]").first().textContent(), "not analyzed");
      await assertText(subtitle(page), "Your Rekordbox library at a glance. Last synced never.");
      assert.deepEqual(await currentNav(page).allTextContents(), ["Dashboard"]);
      // Both font families come with the pages; nothing is fetched from elsewhere.
      await page.evaluate(() => document.fonts.ready);
      const fonts = await page.evaluate(() => {
        const name = (f) => f.family.replace(/["']/g, "");
        const all = [...document.fonts];
        return {
          declared: [...new Set(all.map(name))].sort(),
          loaded: [...new Set(all.filter((f) => f.status === "loaded").map(name))],
        };
      });
      assert.deepEqual(fonts.declared, ["Geist Mono Variable", "Geist Variable"]);
      assert.ok(fonts.loaded.includes("Geist Variable"), `text is set in Geist: ${fonts.loaded}`);
      assert.deepEqual(relay.foreign, []);
      assert.deepEqual(relay.errors, []);
    } finally {
      await env.teardown();
    }
  });
});

describe("a library of 7,000 tracks", () => {
  let env;
  let lib;
  before(async () => {
    env = await setup(suite.browser);
    lib = bigLibrary(7000, env.user.rekordboxDir);
    env.user.setLibrary(lib.dump);
  });
  after(async () => {
    await env?.teardown();
  });

  test("sync from the dashboard, then the library says it shows the first 5,000", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "get_stats", "get_tracks")) return;
    const relay = await env.relay();
    const { page } = relay;
    await relay.goto("/");
    await page.getByText("No scan results yet. Run a scan on the Scans page.").waitFor();

    const sync = relay.hold((c) => c.cmd === "sync_rekordbox");
    await page.getByRole("button", { name: "Sync from Rekordbox" }).click();
    await sync.waitHeld();
    const busy = page.getByRole("button", { name: "Syncing…" });
    assert.equal(await busy.isDisabled(), true);
    assert.ok("ok" in sync.held[0].answer, `sync failed: ${sync.held[0].answer.err}`);
    sync.release();
    await page.getByRole("button", { name: "Sync from Rekordbox" }).waitFor();
    await page.locator("[data-stat-value]", { hasText: "7000" }).waitFor();
    assert.deepEqual(await statValues(page), ["7000", "3", "0", "0"]);
    await assertText(subtitle(page), "Your Rekordbox library at a glance. Last synced just now.");
    await page.getByText("7000 tracks", { exact: true }).waitFor(); // quick action
    await shoot(page, "dashboard.png");

    // Client-side move to the Library.
    await nav(page, "Library").click();
    await assertText(subtitle(page), "7,000 tracks · showing first 5,000.");
    assert.deepEqual(libraryQueries(relay), [{ sort: "rating", dir: "desc", limit: 5000 }]);
    const rendered = await page.locator("tr[data-track-id]").count();
    assert.ok(rendered > 10 && rendered < 200, `a window of the 5,000 rows is rendered (${rendered})`);
    assert.deepEqual(await currentNav(page).allTextContents(), ["Library"]);

    // The two rated tracks lead: artwork through the local-file scheme, or the note when it is gone.
    const ok = page.locator('tr[data-track-id="art-ok"]');
    const gone = page.locator('tr[data-track-id="art-gone"]');
    await ok.locator('img[data-artwork="image"]').waitFor();
    await page.waitForFunction(
      () => document.querySelector('tr[data-track-id="art-ok"] img')?.complete === true,
    );
    assert.equal(await ok.locator("img").evaluate((img) => img.naturalWidth), 1);
    await gone.locator('[data-artwork="none"]').waitFor();
    assert.equal(await gone.locator("img").count(), 0);
    await shoot(page, "library.png");

    // A full load of the route shows the same page.
    await relay.goto("/library");
    await assertText(subtitle(page), "7,000 tracks · showing first 5,000.");
    assert.deepEqual(relay.errors, []);
  });

  test("an analysis shows as flag badges, loudness and dashboard quality issues", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "get_tracks", "get_stats", "analyze_tracks")) return;
    env.user.setAnalysis({ "art-ok": { flags: ["clipping_risk", "short_clip"], integrated_lufs: -7.46 } });
    const run = await env.host.call("analyze_tracks", { req: { scope: "selected", trackIds: ["art-ok"] } });
    assert.deepEqual(run, { ok: { total: 1, ok: 1, errors: 0 } });

    const relay = await env.relay();
    const { page } = relay;
    await relay.goto("/library");
    const row = page.locator('tr[data-track-id="art-ok"]');
    await row.waitFor();
    const risk = row.getByText("clipping risk", { exact: true });
    const short = row.getByText("short clip", { exact: true });
    assert.equal(await risk.getAttribute("data-variant"), "danger");
    assert.equal(await short.getAttribute("data-variant"), "muted");
    const [r, g] = (await risk.evaluate((e) => getComputedStyle(e).color)).match(/[\d.]+/g).map(Number);
    assert.ok(r > g, "the clipping badge is red");
    assert.ok(
      (await row.locator("td").allTextContents()).includes("-7.5"),
      "the loudness shows with one decimal",
    );
    await shoot(page, "library.png");

    await relay.goto("/");
    await page.locator('[data-flag="clipping_risk"]').waitFor();
    assert.deepEqual(await page.locator("[data-flag]").allTextContents(), ["clipping risk1", "short clip1"]);
    assert.equal(await page.locator("[data-stat-hint]").first().textContent(), "1 analyzed");
    await shoot(page, "dashboard.png");
  });

  test("at 1024×720 and 1400×900 the stat cards fit, every flag shows and the header stays in view", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "get_tracks", "get_stats")) return;
    assert.ok("ok" in (await env.host.call("sync_rekordbox", {})));
    // Six flags on the second row, written as an analysis stores them.
    const six = ["clipping_risk", "low_bitrate", "very_low_loudness", "short_clip", "fake_lossless", "true_peak_over"];
    const db = join(env.user.env.XDG_DATA_HOME, "com.brightharborlab.tracklume", "cache.db");
    execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, `UPDATE tracks SET quality_flags = '${JSON.stringify(six)}' WHERE id = 'art-gone'`]);
    const labels = six.map((w) => w.replaceAll("_", " "));

    const relay = await env.relay();
    const { page } = relay;
    for (const [width, height, perRow] of [
      [1024, 720, 2],
      [1400, 900, 4],
    ]) {
      const size = `${width}x${height}`;
      await page.setViewportSize({ width, height });
      await relay.goto("/");
      await page.locator("[data-stat-value]", { hasText: "7000" }).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await nextFrame(page);
      const cards = await page.locator("[data-stat]").evaluateAll((els) =>
        els.map((card) => {
          const label = card.firstElementChild;
          return {
            top: Math.round(card.getBoundingClientRect().top),
            labelLines: Math.round(label.getBoundingClientRect().height / parseFloat(getComputedStyle(label).lineHeight)),
            valueTop: Math.round(card.querySelector("[data-stat-value]").getBoundingClientRect().top),
          };
        }),
      );
      const rowTops = [...new Set(cards.map((c) => c.top))];
      assert.equal(rowTops.length, 4 / perRow, `${size}: ${perRow} stat cards per row (${JSON.stringify(cards)})`);
      assert.deepEqual(cards.map((c) => c.labelLines), [1, 1, 1, 1], `${size}: every label on one line`);
      for (const top of rowTops) {
        const values = new Set(cards.filter((c) => c.top === top).map((c) => c.valueTop));
        assert.equal(values.size, 1, `${size}: the values of a row line up`);
      }
      await shoot(page, `dashboard-${size}.png`);

      await relay.goto("/library");
      const row = page.locator('tr[data-track-id="art-gone"]');
      await row.locator("td:last-child [data-variant]").first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      await nextFrame(page);
      const flags = await row.evaluate((tr) => {
        const box = tr.querySelector("td:last-child > div").getBoundingClientRect();
        const rowBox = tr.getBoundingClientRect();
        const inside = (r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
        const shown = [...tr.querySelectorAll("td:last-child [data-variant]:not([aria-hidden]):not([data-flag-more])")];
        const more = tr.querySelector("[data-flag-more]:not([aria-hidden])");
        return {
          shown: shown.map((b) => b.textContent),
          cut: shown.filter((b) => b.scrollWidth > b.clientWidth + 1 || !inside(b.getBoundingClientRect())).map((b) => b.textContent),
          more: more ? { label: more.dataset.label, title: more.title, inside: inside(more.getBoundingClientRect()) } : null,
          inRow: box.top >= rowBox.top && box.bottom <= rowBox.bottom,
        };
      });
      await shoot(page, `library-${size}.png`);
      assert.deepEqual(flags.cut, [], `${size}: no badge is cut (${JSON.stringify(flags)})`);
      assert.ok(flags.inRow, `${size}: the badges stay within the row`);
      assert.deepEqual(flags.shown, labels.slice(0, flags.shown.length), `${size}: the flags in order`);
      if (flags.shown.length < six.length) {
        assert.deepEqual(flags.more, { label: `+${six.length - flags.shown.length}`, title: labels.join(", "), inside: true });
      } else {
        assert.equal(flags.more, null);
      }

      // Far down the rows, the column headers are still at the top of the main area and on top.
      await page.locator("main").evaluate((m) => m.scrollTo({ top: 40 * 41 }));
      await page.locator('tr[data-track-id="art-gone"]').waitFor({ state: "detached" });
      await nextFrame(page);
      const head = await page.evaluate(() => {
        const main = document.querySelector("main").getBoundingClientRect();
        const th = document.querySelector("[data-track-head] th").getBoundingClientRect();
        const hit = document.elementFromPoint(th.left + 8, th.top + th.height / 2);
        return { offset: Math.round(th.top - main.top), onTop: hit?.closest("th") != null };
      });
      assert.deepEqual(head, { offset: 0, onTop: true }, `${size}: the header row stays in view`);
      await shoot(page, `library-scrolled-${size}.png`);

      // At the last of the 5,000 rows too, drawn outside the scrolled rows.
      await page.locator("main").evaluate((m) => m.scrollTo({ top: m.scrollHeight }));
      await page.locator("tr[data-track-id]").last().waitFor();
      await waitUntil(() =>
        page.evaluate(() => {
          const m = document.querySelector("main");
          const last = [...document.querySelectorAll("tr[data-track-id]")].at(-1)?.getBoundingClientRect();
          return last != null && last.bottom <= m.getBoundingClientRect().bottom && last.bottom > m.getBoundingClientRect().bottom - 120;
        }),
      );
      await nextFrame(page);
      const end = await page.evaluate(() => {
        const main = document.querySelector("main");
        const row = document.querySelector("[data-track-head]");
        const th = row.querySelector("th").getBoundingClientRect();
        const hit = document.elementFromPoint(th.left + 8, th.top + th.height / 2);
        return {
          scrolled: main.scrollTop > 150_000,
          offset: Math.round(th.top - main.getBoundingClientRect().top),
          onTop: hit?.closest("th") != null,
          outsideRows: !main.contains(row),
          sortable: hit?.closest("th")?.textContent,
        };
      });
      assert.deepEqual(end, { scrolled: true, offset: 0, onTop: true, outsideRows: true, sortable: "Title" }, `${size}: the header row at the end`);
      await shoot(page, `library-end-${size}.png`);
      // It still sorts from there.
      const before = relay.callsOf("get_tracks").length;
      await page.locator("[data-track-head] th", { hasText: /^BPM/ }).click();
      await waitUntil(() => relay.callsOf("get_tracks").length === before + 1);
      assert.equal(relay.callsOf("get_tracks").at(-1).args.query.sort, "bpm");
    }
    assert.deepEqual(relay.errors, []);
  });

  test("at 1024×720 Title and Artist get the room the flags do not need", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "get_tracks")) return;
    assert.ok("ok" in (await env.host.call("sync_rekordbox", {})));
    const db = join(env.user.env.XDG_DATA_HOME, "com.brightharborlab.tracklume", "cache.db");
    const sql = (q) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, q]);
    const relay = await env.relay();
    const { page } = relay;
    await page.setViewportSize({ width: 1024, height: 720 });
    const widths = async () => {
      await relay.goto("/library");
      await page.locator("tr[data-track-id]").first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      await nextFrame(page);
      return page.evaluate(() => {
        const th = [...document.querySelectorAll("[data-track-head] th")];
        const w = Object.fromEntries(th.map((e) => [e.textContent.replace(/ [↑↓]$/, ""), Math.round(e.getBoundingClientRect().width)]));
        return { w, table: Math.round(document.querySelector("[data-track-table]").getBoundingClientRect().width) };
      });
    };
    sql("UPDATE tracks SET quality_flags = NULL");
    const none = await widths();
    await shoot(page, "library-no-flags-1024x720.png");
    assert.ok(none.w.Flags <= 64, `no flags: the Flags column keeps to its header (${JSON.stringify(none)})`);
    assert.ok(none.w.Title >= 190 && none.w.Artist >= 125, `no flags: Title and Artist have the room (${JSON.stringify(none)})`);

    sql(`UPDATE tracks SET quality_flags = '["suspicious_lossless","clipping_risk","low_bitrate"]' WHERE id = 't00001'`);
    const some = await widths();
    await shoot(page, "library-flags-1024x720.png");
    assert.ok(some.w.Flags <= some.table * 0.14, `flags: the Flags column stays narrow (${JSON.stringify(some)})`);
    assert.ok(some.w.Title >= 170 && some.w.Title > some.w.Artist && some.w.Artist >= 110, `flags: Title and Artist keep most of the room (${JSON.stringify(some)})`);
    // Every header is whole whichever column is sorted, the arrow included.
    for (const name of ["BPM", "Plays", "Dur", "kbps", "LUFS", "★"]) {
      await page.locator("[data-track-head] th", { hasText: new RegExp(`^${name}`) }).click();
      await page.locator("[data-track-head] th[aria-sort]", { hasText: new RegExp(`^${name}`) }).waitFor();
      const cut = await page.evaluate(() => [...document.querySelectorAll("[data-track-head] th")].filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent));
      assert.deepEqual(cut, [], `sorted by ${name}: no header is cut`);
    }
    sql("UPDATE tracks SET quality_flags = NULL WHERE id = 't00001'");
  });

  test("every page at 1024×720 and 1440×900: nothing cut, covered or wider than the window", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "get_tracks", "get_stats")) return;
    assert.ok("ok" in (await env.host.call("sync_rekordbox", {})));
    const relay = await env.relay();
    const { page } = relay;
    const problems = {};
    for (const [width, height] of [
      [1024, 720],
      [1440, 900],
    ]) {
      await page.setViewportSize({ width, height });
      for (const [route, name] of [
        ["/", "dashboard"],
        ["/library", "library"],
        ["/rekordbox-playlists", "rekordbox-playlists"],
        ["/scans", "scans"],
        ["/duplicates", "duplicates"],
        ["/playlist-builder", "ai-builder"],
        ["/playlists", "ai-history"],
        ["/settings", "settings"],
      ]) {
        await relay.goto(route);
        await page.locator("main h1").waitFor();
        await waitUntil(() => relay.calls.every((c) => c.delivered));
        await page.evaluate(() => document.fonts.ready);
        await nextFrame(page);
        const bad = await cutOrCovered(page);
        if (bad.length) problems[`${name} ${width}x${height}`] = bad;
        await shoot(page, `page-${name}-${width}x${height}.png`);
      }
    }
    assert.deepEqual(problems, {});
    assert.deepEqual(relay.errors, []);
  });

  test('typing "ab" sends two queries and shows only the answer to "ab"', async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "get_tracks")) return;
    const relay = await env.relay();
    const { page } = relay;
    await relay.goto("/library");
    await assertText(subtitle(page), "7,000 tracks · showing first 5,000.");
    const first = relay.calls.length;

    // The answer to "a" is held back until the answer to "ab" is on screen.
    const slow = relay.hold((c) => c.cmd === "get_tracks" && c.args.query.q === "a");
    await page.getByPlaceholder("title, artist, album…").pressSequentially("ab");
    await slow.waitHeld();
    await assertText(subtitle(page), `${lib.abyss} tracks.`);
    slow.release();
    await waitUntil(() => slow.held[0].delivered);
    await nextFrame(page);

    assert.deepEqual(
      relay.calls.slice(first).filter((c) => c.cmd === "get_tracks").map((c) => c.args.query),
      [
        { q: "a", sort: "rating", dir: "desc", limit: 5000 },
        { q: "ab", sort: "rating", dir: "desc", limit: 5000 },
      ],
    );
    await assertText(subtitle(page), `${lib.abyss} tracks.`);
    const titles = await page.locator("tr[data-track-id] td:first-child").allTextContents();
    assert.ok(titles.length > 0 && titles.every((x) => x.startsWith("Abyss ")), `only tracks matching "ab" are shown: ${titles}`);
  });

  test("clearing BPM min leaves bpmMin out of the query", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "get_tracks")) return;
    const relay = await env.relay();
    const { page } = relay;
    await relay.goto("/library");
    await assertText(subtitle(page), "7,000 tracks · showing first 5,000.");
    const min = page.getByLabel("BPM min");
    await min.fill("120");
    await waitUntil(() => relay.callsOf("get_tracks").some((c) => c.delivered && c.args.query.bpmMin === 120));
    await page.waitForFunction(() => !document.querySelector("header p")?.textContent?.startsWith("7,000"));
    await min.fill("");
    await assertText(subtitle(page), "7,000 tracks · showing first 5,000.");
    assert.deepEqual(libraryQueries(relay), [
      { sort: "rating", dir: "desc", limit: 5000 },
      { bpmMin: 120, sort: "rating", dir: "desc", limit: 5000 },
      { sort: "rating", dir: "desc", limit: 5000 },
    ]);
  });

  test("header clicks sort by BPM descending, ascending, then by title descending", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "get_tracks")) return;
    const relay = await env.relay();
    const { page } = relay;
    await relay.goto("/library");
    await assertText(subtitle(page), "7,000 tracks · showing first 5,000.");
    const header = (name) => page.locator("thead th", { hasText: new RegExp(`^${name}( [↑↓])?$`) });
    const firstCell = (col) => page.locator("tr[data-track-id]").first().locator("td").nth(col);
    const settled = async (n) => {
      await waitUntil(() => relay.callsOf("get_tracks").length === n && relay.callsOf("get_tracks").every((c) => c.delivered));
      await nextFrame(page);
    };
    assert.equal(await header("★").textContent(), "★ ↓");
    assert.equal(await header("BPM").evaluate((e) => getComputedStyle(e).cursor), "pointer");
    assert.equal(await header("Key").evaluate((e) => getComputedStyle(e).cursor), "auto");

    await header("BPM").click();
    await settled(2);
    assert.equal(await header("BPM").textContent(), "BPM ↓");
    assert.equal(await firstCell(2).textContent(), "150"); // 149.9 rounded
    await header("BPM").click();
    await settled(3);
    assert.equal(await header("BPM").textContent(), "BPM ↑");
    assert.equal(await firstCell(2).textContent(), "90");
    await header("Title").click();
    await settled(4);
    assert.equal(await header("Title").textContent(), "Title ↓");
    assert.equal(await header("BPM").textContent(), "BPM");
    assert.equal(await firstCell(0).textContent(), "Track 999");
    await header("Key").click(); // not sortable: no query
    await nextFrame(page);
    assert.deepEqual(
      libraryQueries(relay).map((q) => [q.sort, q.dir]),
      [["rating", "desc"], ["bpm", "desc"], ["bpm", "asc"], ["title", "desc"]],
    );
  });
});

describe("rekordbox running", () => {
  test("the banner appears and goes within 5 s, and a sync is refused meanwhile", async (t) => {
    if (!needs(t, suite.missing, "rekordbox_status")) return;
    const env = await setup(suite.browser);
    try {
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/scans");
      await waitUntil(() => relay.callsOf("rekordbox_status").some((c) => c.delivered));
      const banner = page.locator("[data-rekordbox-banner]");
      assert.equal(await banner.count(), 0);

      env.user.setRekordboxRunning(true);
      await banner.waitFor({ timeout: BANNER_WAIT_MS });
      assert.equal(
        await banner.textContent(),
        "Rekordbox is open. Sync from Rekordbox won't work while it has master.db locked. Quit Rekordbox (⌘Q) to refresh your library data.",
      );
      assert.equal(await banner.locator("strong").textContent(), "Rekordbox is open.");
      assert.equal(await banner.locator("code").textContent(), "master.db");

      await nav(page, "Dashboard").click();
      await banner.waitFor();
      if (!suite.missing.includes("sync_rekordbox")) {
        await page.getByRole("button", { name: "Sync from Rekordbox" }).click();
        await assertText(
          page.getByRole("alert"),
          "Rekordbox is currently running. Quit Rekordbox (⌘Q) and try again — it holds an exclusive lock on master.db while open.",
        );
      }

      env.user.setRekordboxRunning(false);
      await banner.waitFor({ state: "detached", timeout: BANNER_WAIT_MS });
    } finally {
      await env.teardown();
    }
  });
});

describe("backup of rekordbox's database", () => {
  test("three files of 5,452,595 bytes read 5.2 MB, and the folder can be shown", async (t) => {
    if (!needs(t, suite.missing, "backup_rekordbox", "reveal_in_finder")) return;
    const env = await setup(suite.browser);
    try {
      const dir = env.user.rekordboxDir;
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "master.db"), Buffer.alloc(5_000_000, 1));
      writeFileSync(join(dir, "master.db-wal"), Buffer.alloc(400_000, 2));
      writeFileSync(join(dir, "master.db-shm"), Buffer.alloc(52_595, 3));
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/");

      const backup = relay.hold((c) => c.cmd === "backup_rekordbox");
      await page.getByRole("button", { name: "Backup Rekordbox DB" }).click();
      await backup.waitHeld();
      assert.equal(await page.getByRole("button", { name: "Backing up…" }).isDisabled(), true);
      backup.release();
      await page.getByText("Backed up 3 files (5.2 MB)", { exact: true }).waitFor();
      const folder = await page.locator("[data-backup-card] .font-mono").textContent();
      assert.match(folder, new RegExp(`^${escape(join(env.user.home, "Documents", "tracklume-backups"))}/rekordbox_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d$`));

      await page.getByRole("button", { name: "Show in Finder" }).click();
      await waitUntil(() => relay.callsOf("reveal_in_finder").some((c) => c.delivered));
      assert.deepEqual(relay.callsOf("reveal_in_finder").map((c) => [c.args, c.answer]), [[{ path: folder }, { ok: null }]]);
      assert.deepEqual(env.user.revealed(), [folder]);
      assert.equal(await page.getByRole("alert").count(), 0);
    } finally {
      await env.teardown();
    }
  });
});

function escape(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}
