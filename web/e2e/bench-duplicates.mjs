// Benchmark (not a test): the Duplicates page with 2,000 clusters of three tracks.
//   node e2e/bench-duplicates.mjs
// The page's bridge answers from canned data inside the page, so only the page's own work
// is measured: the time from opening the page to the first painted cluster, from "Pick" to
// the painted reload of every cluster, and the time of scrolling a screen once all clusters are drawn.
import { chromium } from "playwright-core";
import { startPageServer } from "./harness.mjs";

const CLUSTERS = Number(process.argv[2] ?? 2000);
const executablePath = process.env.TRACKLUME_CHROMIUM ?? "/usr/bin/chromium";
const server = await startPageServer("/nonexistent");
const browser = await chromium.launch({ executablePath, args: ["--disable-gpu", "--no-first-run", "--no-sandbox"] });
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript((n) => {
    const clusters = [];
    const affected = [];
    for (let i = 0; i < n; i++) {
      const members = [0, 1, 2].map((k) => ({
        cluster_id: `c${i}`,
        track_id: `t${i}-${k}`,
        similarity: 1 - k * 0.03,
        is_keeper: k === 0 ? 1 : 0,
        reason: "",
        title: `Track ${i} (Extended Mix)`,
        artist: `Artist ${i % 97}`,
        bpm: 120 + (i % 20),
        key: "8A",
        length_sec: 300 + k,
        bitrate_kbps: 320,
        actual_bitrate_kbps: 318 - k * 40,
        analyzed_at: "2026-01-01T00:00:00+00:00",
        filesize_bytes: 9_000_000 + i,
        path: `/m/${i}-${k}.mp3`,
      }));
      clusters.push({ cluster_id: `c${i}`, confidence: 0.8 + (i % 20) / 100, method: "fingerprint", keep_track_id: `t${i}-0`, auto_keep_track_id: `t${i}-0`, user_keep_track_id: null, ignored: 0, members });
      for (const m of members.slice(1)) affected.push({ track_id: m.track_id, playlist_id: `p${i % 40}`, playlist_name: `Playlist ${i % 40}` });
    }
    const answers = {
      // each answer is a fresh parse, as from the shell's bridge
      get_duplicates: () => JSON.parse(JSON.stringify({ clusters })),
      set_cluster_keeper: ({ clusterId, trackId }) => {
        const c = clusters.find((x) => x.cluster_id === clusterId);
        c.user_keep_track_id = trackId;
        for (const m of c.members) m.is_keeper = m.track_id === trackId ? 1 : 0;
        return null;
      },
      affected_playlists: () => affected,
      preview_swap_plan: () => ({ items: [], total_swaps: 0, trash_count: n * 2 }),
      get_stats: () => ({ counts: {}, flag_counts: {}, bpm_hist: [], lufs_hist: [], last_sync_at: new Date().toISOString() }),
      rekordbox_status: () => ({ running: false }),
    };
    const noop = () => Promise.resolve();
    window.__TRACKLUME__ = {
      invoke: (cmd, args) => new Promise((r) => setTimeout(() => r(answers[cmd] ? answers[cmd](args) : null), 1)),
      listen: () => () => {},
      convertFileSrc: (p) => p,
      window: { startDragging: noop, toggleMaximize: noop, minimize: noop, maximize: noop, close: noop },
      openUrl: noop,
    };
  }, CLUSTERS);
  const painted = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

  const t0 = Date.now();
  await page.goto(server.origin + "/duplicates");
  await page.locator('[data-cluster-id="c0"]').waitFor();
  await painted();
  const open = Date.now() - t0;
  const rendered = await page.locator("[data-cluster-id]").count();

  const t1 = Date.now();
  await page.locator('[data-cluster-id="c0"]').getByRole("button", { name: "Pick" }).first().click();
  // the canned answers come 1 ms after each call: three calls, then the render
  await page.evaluate(() => new Promise((r) => setTimeout(r, 10)));
  await painted();
  const reload = Date.now() - t1;

  // scroll to the end of the list, step by step as a user would
  const t2 = Date.now();
  let steps = 0;
  while (steps < 400 && (await page.locator("[data-more-clusters]").count()) > 0) {
    await page.evaluate(() => document.querySelector("main").scrollBy(0, 4000));
    await painted();
    steps++;
  }
  const scrolled = Date.now() - t2;
  const all = await page.locator("[data-cluster-id]").count();

  const t3 = Date.now();
  await page.locator(`[data-cluster-id="c${CLUSTERS - 1}"]`).getByRole("button", { name: "Pick" }).first().click();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 10)));
  await painted();
  const reloadAll = Date.now() - t3;

  // with every cluster rendered: scrolling up a screen at a time, to the next painted frame
  const keyTimes = [];
  for (let i = 0; i < 40; i++) {
    const t = Date.now();
    await page.evaluate(() => document.querySelector("main").scrollBy(0, -900));
    await painted();
    keyTimes.push(Date.now() - t);
  }
  keyTimes.sort((a, b) => a - b);
  console.log(
    JSON.stringify({
      clusters: CLUSTERS,
      open_to_first_paint_ms: open,
      rendered_at_first: rendered,
      pick_to_painted_reload_ms: reload,
      scroll_to_end_ms: scrolled,
      scroll_steps: steps,
      rendered_at_end: all,
      pick_to_painted_reload_all_rendered_ms: reloadAll,
      scroll_screen_to_frame_ms_median: keyTimes[20],
      scroll_screen_to_frame_ms_max: keyTimes.at(-1),
    }),
  );
} finally {
  await browser.close();
  await server.close();
}
