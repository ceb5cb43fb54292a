// The Rekordbox playlists, Scans and Duplicates pages against the real core.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";
import { assertText, browserSuite, nav, needs, setup, shoot, subtitle, syncLibrary, waitUntil } from "./common.mjs";
import { CLUSTERS, healthLibrary, installFakeFinder, installSlowAnalyzer } from "./health.mjs";
import { nextFrame } from "./harness.mjs";

const suite = browserSuite("health pages", [
  ["sync_rekordbox", {}],
  ["list_rekordbox_playlists", {}],
  ["analyze_tracks", { req: { scope: "selected", trackIds: [] } }],
  ["get_duplicates", {}],
  ["run_duplicates", { req: { mode: "bogus-probe" } }],
  ["set_cluster_keeper", { clusterId: "", trackId: "" }],
  ["clear_cluster_keeper", { clusterId: "" }],
  ["set_cluster_ignored", { clusterId: "", ignored: false }],
  ["preview_swap_plan", {}],
  ["export_swap_plan", {}],
  ["affected_playlists", { trackIds: [] }],
]);

async function syncedEnv() {
  const env = await setup(suite.browser);
  await syncLibrary(env, healthLibrary());
  return env;
}

const rbNames = (page) => page.locator("[data-rb-table] tbody tr td:first-child").allTextContents();

describe("Rekordbox playlists page", () => {
  test("lists, filters and sorts in the page only", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "list_rekordbox_playlists")) return;
    const env = await syncedEnv();
    try {
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/rekordbox-playlists");
      await assertText(subtitle(page), "4 playlists from your library. Counts show issues found inside each.");
      // hide empty: the empty folder stays, the empty playlist goes
      await waitUntil(async () => (await rbNames(page)).length === 3);
      assert.deepEqual((await rbNames(page)).sort(), ["Gigs", "Peak", "warm-up"]);
      assert.deepEqual(await page.locator("[data-summary-value]").allTextContents(), ["0", "0", "0", "0"]);
      await page.getByText("hide empty").click();
      await waitUntil(async () => (await rbNames(page)).length === 4);
      await page.locator("thead th", { hasText: /^Playlist/ }).click();
      assert.equal(await page.locator("thead th", { hasText: /^Playlist/ }).getAttribute("aria-sort"), "descending");
      assert.deepEqual(await rbNames(page), ["warm-up", "Peak", "Gigs", "Empty list"]);
      await page.locator("thead th", { hasText: /^Tracks/ }).click();
      assert.deepEqual((await rbNames(page)).slice(0, 2), ["Peak", "warm-up"]); // 3, then 2 tracks: numbers
      await page.getByPlaceholder("playlist name…").fill("PEAK");
      assert.deepEqual(await rbNames(page), ["Peak"]);
      assert.equal(await page.locator('[data-playlist-id="p-peak"] td').nth(1).textContent(), "3");
      await page.getByPlaceholder("playlist name…").fill("");
      await shoot(page, "rekordbox-playlists.png");
      assert.deepEqual(
        relay.calls.map((c) => c.cmd).filter((c) => c !== "rekordbox_status"),
        ["list_rekordbox_playlists"],
      );
      assert.deepEqual(relay.errors, []);
    } finally {
      await env.teardown();
    }
  });
});

describe("Scans page", () => {
  test("a run moves the counters, survives a page change, lists failures, retries them and opens a flag", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "analyze_tracks")) return;
    const env = await syncedEnv();
    try {
      installSlowAnalyzer(env, 0.25);
      const results = {};
      for (let i = 1; i <= 8; i++) {
        results[`t${i}`] = { codec: "mp3", bit_rate_kbps: 320, integrated_lufs: -8 - i, flags: i <= 2 ? ["clipping_risk"] : [] };
      }
      env.user.setAnalysis(results); // t9 and the streamed track fail
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/scans");
      await page.getByText(/0 \/ 10 analyzed\./).waitFor();
      await assertText(
        subtitle(page),
        "Analyze tracks for loudness (LUFS), true peak, codec, and quality issues. Last run: never.",
      );
      await page.getByText("Nothing flagged yet.").waitFor();
      await page.getByText("No data yet.").waitFor();

      await page.getByRole("button", { name: "Scan everything" }).click();
      await page.getByRole("button", { name: "Cancel" }).waitFor();
      assert.equal(await page.getByLabel("Scope").isDisabled(), true);
      assert.deepEqual(relay.callsOf("analyze_tracks")[0].args, { req: { scope: "unanalyzed", limit: 10000 } });
      const counts = page.locator("[data-scan-counts]");
      await waitUntil(async () => /^[1-3] \/ 10 \(\d+%\)$/.test(await counts.textContent()));
      const early = await counts.textContent();
      assert.match(await nav(page, /Scans/).textContent(), /^Scans\d+%$/);
      await nav(page, "Library").click();
      await nav(page, /Scans/).click();
      await page.getByRole("button", { name: "Cancel" }).waitFor();
      await waitUntil(async () => (await counts.textContent()) !== early);
      await shoot(page, "scans-running.png");

      await page.locator("[data-scan-done]").waitFor({ timeout: 20_000 });
      assert.equal(await page.locator("[data-scan-done]").textContent(), "Done — 8 analyzed, 2 errors.");
      assert.equal(await counts.textContent(), "10 / 10 (100%)");
      await page.getByText("Errored tracks (1)").waitFor();
      await page.getByText("Streamed tracks (1)").waitFor();
      assert.equal(await page.locator('[data-failed-id="t9"]').getByText("ffprobe hung").count(), 1);
      await page.getByText(/10 \/ 10 analyzed\./).waitFor(); // failures count as analysed
      assert.equal(await page.locator("[data-lufs-bucket]").count() > 0, true);

      // a flag row opens onto its tracks
      const flag = page.locator('[data-flag-row="clipping_risk"] button').first();
      await flag.click();
      await page.locator("[data-flag-track]").first().waitFor();
      assert.deepEqual((await page.locator("[data-flag-track]").evaluateAll((els) => els.map((e) => e.dataset.flagTrack))).sort(), ["t1", "t2"]);
      assert.deepEqual(relay.callsOf("get_tracks").at(-1).args, { query: { flag: "clipping_risk", limit: 500 } });
      await shoot(page, "scans.png");

      // the failed tracks as a review playlist, shown in the file manager
      await page.getByRole("button", { name: "Export as playlist" }).click();
      await waitUntil(() => relay.callsOf("reveal_in_finder").some((c) => c.delivered));
      const exported = relay.callsOf("export_tracks_as_playlist")[0];
      assert.deepEqual(exported.args, { name: "tracklume-review — broken or unanalyzable", trackIds: ["t9"] });
      assert.ok("ok" in exported.answer, `export: ${exported.answer.err}`);
      assert.deepEqual(relay.callsOf("reveal_in_finder")[0].args, { path: exported.answer.ok.out_path });
      assert.match(readFileSync(exported.answer.ok.out_path, "utf8"), /Song 9/);

      // retry the failed track, which now succeeds
      results.t9 = { codec: "mp3", bit_rate_kbps: 128, integrated_lufs: -12, flags: [] };
      env.user.setAnalysis(results);
      await page.getByRole("button", { name: "Retry these" }).click();
      await page.getByText("Errored tracks (1)").waitFor({ state: "detached", timeout: 10_000 });
      assert.deepEqual(relay.callsOf("analyze_tracks")[1].args, { req: { scope: "selected", trackIds: ["t9"], limit: 1 } });
      assert.equal(await page.locator("[data-scan-done]").textContent(), "Done — 1 analyzed.");
      assert.deepEqual(relay.errors, []);
    } finally {
      await env.teardown();
    }
  });

  test("Cancel stops a run", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox", "analyze_tracks")) return;
    const env = await syncedEnv();
    try {
      installSlowAnalyzer(env, 1.5);
      const results = {};
      for (let i = 1; i <= 9; i++) results[`t${i}`] = { codec: "mp3", bit_rate_kbps: 320, integrated_lufs: -9, flags: [] };
      env.user.setAnalysis(results);
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/scans");
      await page.getByLabel("Scope").selectOption("all");
      await page.getByRole("button", { name: "Scan everything" }).click();
      await waitUntil(async () => /^1 \//.test((await page.locator("[data-scan-counts]").textContent()) ?? ""), 10_000);
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.getByRole("button", { name: "Scan everything" }).waitFor({ timeout: 8_000 });
      assert.deepEqual(relay.callsOf("analyze_tracks")[0].args, { req: { scope: "all", limit: 10000 } });
      assert.equal(relay.callsOf("cancel_analyze").length, 1);
      const done = await page.locator("[data-scan-counts]").textContent();
      assert.match(done, /^[1-3] \/ 10 /, `the run stopped early: ${done}`);
      // Shown as cancelled, in muted text, never as a green "Done".
      const stopped = page.locator('[data-scan-stopped="cancelled"]');
      await stopped.waitFor();
      const [, ok, errors] = (await stopped.textContent()).match(/^Cancelled — (\d) of 10 analyzed(?:, (\d) errors)? before the cancel\.$/) ?? [];
      assert.equal(Number(ok) + Number(errors ?? 0), Number(done.split(" ")[0]), `the line counts what ran: ${done}`);
      assert.equal(await page.locator("[data-scan-done]").count(), 0);
      assert.equal(await stopped.evaluate((e) => getComputedStyle(e).color), "rgb(161, 161, 161)");
      await shoot(page, "scans-cancelled.png");
    } finally {
      await env.teardown();
    }
  });
});

const planItems = (page) => page.locator("[data-plan-item]").allTextContents();

describe("Duplicates page", () => {
  const cmds = ["sync_rekordbox", "run_duplicates", "get_duplicates", "set_cluster_keeper", "clear_cluster_keeper", "set_cluster_ignored", "preview_swap_plan", "export_swap_plan", "affected_playlists"];

  test("a fast scan, a keeper picked and reset, a cluster ignored, the plan exported", async (t) => {
    if (!needs(t, suite.missing, ...cmds)) return;
    const env = await syncedEnv();
    try {
      installFakeFinder(env, CLUSTERS, 0.05);
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/duplicates");
      await page.locator("[data-no-clusters]").waitFor();
      assert.equal(await page.locator("[data-import-warning]").count(), 0); // synced just now

      await page.getByRole("button", { name: "Fast scan" }).click();
      await page.getByRole("button", { name: "Cancel fast scan" }).waitFor();
      await page.locator("[data-dup-progress]").waitFor();
      await waitUntil(async () => /^(Bucketing by metadata|Fingerprinting)$/.test(await page.locator("[data-dup-stage]").textContent()));
      await shoot(page, "duplicates-running.png");
      await nav(page, "Library").click();
      await nav(page, /Duplicates/).click();
      await page.locator("[data-dup-result]").waitFor({ timeout: 15_000 });
      assert.equal(
        await page.locator("[data-dup-result]").textContent(),
        "Examined all 10 tracks (fast mode) · 5 acoustically fingerprinted · 2 clusters confirmed.",
      );
      assert.deepEqual(relay.callsOf("run_duplicates")[0].args, { req: { mode: "fast" } });
      assert.equal(readFileSync(join(env.project, "python", "modes.txt"), "utf8"), "fast\n");
      await page.locator('[data-cluster-id="c2"]').waitFor();
      assert.deepEqual(relay.callsOf("affected_playlists").at(-1).args, { trackIds: ["t2", "t4", "t5"] });
      await page.locator("[data-affected-count]").waitFor();
      assert.equal(await page.locator("[data-affected-count]").textContent(), "2 Rekordbox playlists reference at least one duplicate-loser.");
      assert.equal(await page.locator('[data-cluster-id="c1"] [data-confidence-band]').textContent(), "near-identical");
      assert.equal(await page.locator('[data-cluster-id="c2"] [data-confidence-band]').textContent(), "likely dup");
      await waitUntil(async () => (await planItems(page)).length === 2);
      assert.deepEqual(await planItems(page), ["Peak2 swaps / 3 tracks", "warm-up1 swap / 2 tracks"]);
      await shoot(page, "duplicates.png");

      // pick t2 in c1: t1 becomes the loser, so warm-up gains a swap and Peak loses one
      await page.locator('[data-cluster-id="c1"] [data-member-id="t2"]').getByRole("button", { name: "Pick" }).click();
      await page.locator('[data-cluster-id="c1"]').getByText("manual").waitFor();
      await waitUntil(async () => (await planItems(page)).join("|") === "warm-up2 swaps / 2 tracks|Peak1 swap / 3 tracks");
      assert.deepEqual(relay.callsOf("set_cluster_keeper")[0].args, { clusterId: "c1", trackId: "t2" });
      assert.equal(await page.locator('[data-cluster-id="c1"] [data-member-id="t2"][data-keeper]').count(), 1);

      await page.locator('[data-cluster-id="c1"]').getByRole("button", { name: "Reset" }).click();
      await page.locator('[data-cluster-id="c1"]').getByText("manual").waitFor({ state: "detached" });
      await waitUntil(async () => (await planItems(page)).join("|") === "Peak2 swaps / 3 tracks|warm-up1 swap / 2 tracks");
      assert.deepEqual(relay.callsOf("clear_cluster_keeper")[0].args, { clusterId: "c1" });

      // ignore c2: only t2 is left to swap and to trash
      const description = page.locator("[data-plan-description]");
      const before = await description.textContent();
      await page.locator('[data-cluster-id="c2"]').getByRole("button", { name: "Ignore" }).click();
      await page.locator('[data-cluster-id="c2"]').getByRole("button", { name: "Include" }).waitFor();
      await waitUntil(async () => (await description.textContent()) !== before);
      assert.equal(
        await description.textContent(),
        "Cleans 1 Rekordbox playlists by replacing 1 duplicate references with their keepers, then collects all 1 losing tracks into a tracklume-trash playlist so you can select-all-and-delete them in Rekordbox.",
      );
      assert.deepEqual(relay.callsOf("set_cluster_ignored")[0].args, { clusterId: "c2", ignored: true });
      assert.equal(await page.locator('[data-cluster-id="c2"] [data-member-id="t4"]').getByText("—", { exact: true }).count(), 1);

      // export and read the file back
      await page.getByRole("button", { name: "Export cleanup plan" }).click();
      await page.locator("[data-plan-path]").waitFor({ timeout: 15_000 });
      const path = await page.locator("[data-plan-path]").textContent();
      assert.match(path, /swap-plan-.*\.xml$/);
      const xml = readFileSync(path, "utf8");
      assert.match(xml, /<DJ_PLAYLISTS/);
      assert.match(xml, /Name="tracklume-trash[^"]*"/);
      assert.match(xml, /Name="Peak"/);
      await page.getByRole("button", { name: "Show in Finder" }).click();
      // the file manager is shown the folder that holds the file
      await waitUntil(() => env.user.revealed().includes(dirname(path)));
      assert.deepEqual(relay.callsOf("reveal_in_finder").at(-1).args, { path });
      assert.equal(await page.getByRole("alert").count(), 0);
      await shoot(page, "duplicates.png");
      assert.deepEqual(relay.errors, []);
    } finally {
      await env.teardown();
    }
  });

  test("the import warning: no import yet, Sync now, and refused while rekordbox runs", async (t) => {
    if (!needs(t, suite.missing, "sync_rekordbox")) return;
    const env = await setup(suite.browser);
    try {
      env.user.setLibrary(healthLibrary());
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/duplicates");
      const warning = page.locator("[data-import-warning]");
      await warning.waitFor();
      assert.equal(
        await warning.locator("p").textContent(),
        "You haven't synced from Rekordbox in this session. Duplicate scans use the cached library — if you changed anything in Rekordbox since the last sync, re-sync first so deleted tracks don't show up as duplicates.",
      );
      env.user.setRekordboxRunning(true);
      const quit = warning.getByRole("button", { name: "Quit Rekordbox first" });
      await quit.waitFor({ timeout: 6_000 });
      assert.equal(await quit.isDisabled(), true);
      env.user.setRekordboxRunning(false);
      const sync = relay.hold((c) => c.cmd === "sync_rekordbox");
      await warning.getByRole("button", { name: "Sync now" }).click({ timeout: 6_000 });
      await sync.waitHeld();
      assert.equal(await warning.getByRole("button", { name: "Syncing…" }).isDisabled(), true);
      sync.release();
      await warning.waitFor({ state: "detached" }); // synced just now
      assert.ok("ok" in relay.callsOf("sync_rekordbox")[0].answer);
      assert.equal(await page.getByRole("alert").count(), 0);
    } finally {
      await env.teardown();
    }
  });

  test("a deep scan can be cancelled and the page keeps its last counts", async (t) => {
    if (!needs(t, suite.missing, ...cmds)) return;
    const env = await syncedEnv();
    try {
      installFakeFinder(env, CLUSTERS, 0.5);
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/duplicates");
      await page.getByRole("button", { name: "Deep scan" }).click();
      await waitUntil(async () => /^[1-9]\d* \/ 10/.test((await page.locator("[data-dup-counts]").textContent().catch(() => "")) ?? ""));
      await page.getByRole("button", { name: "Cancel deep scan" }).click();
      await page.getByRole("button", { name: "Fast scan" }).waitFor({ timeout: 8_000 });
      assert.equal(relay.callsOf("cancel_duplicates").length, 1);
      await page.getByRole("alert").waitFor();
      await page.locator("[data-dup-progress]").waitFor(); // the last counts stay
      await nextFrame(page);
      assert.equal(await page.locator("[data-dup-result]").count(), 0);
    } finally {
      await env.teardown();
    }
  });
});
