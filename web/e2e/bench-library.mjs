// Benchmark (not a test): how the Library page copes with 5,000-row answers while typing.
//   node e2e/bench-library.mjs --host /path/to/tracklume-headless
// Prints, over a run of keystrokes into the search field, the time from a key press to the
// next painted frame, and the time from a 5,000-row answer arriving to the next painted frame.
// Every answer after the first is the first one's JSON text parsed again in the page.
import { chromium } from "playwright-core";
import { makeUser, openRelay, startHost, startPageServer } from "./harness.mjs";
import { bigLibrary } from "./library.mjs";

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}
const host = arg("--host") ?? process.env.TRACKLUME_HEADLESS;
const executablePath = process.env.TRACKLUME_CHROMIUM ?? "/usr/bin/chromium";

const user = makeUser();
const core = startHost(host, user);
const server = await startPageServer(user.rekordboxDir);
const browser = await chromium.launch({
  executablePath,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  user.setLibrary(bigLibrary(7000, user.rekordboxDir).dump);
  const sync = await core.call("sync_rekordbox", {});
  if (!("ok" in sync)) throw new Error(`sync failed: ${sync.err}`);
  const relay = await openRelay(browser, { host: core, server });
  const { page } = relay;
  await page.addInitScript(() => {
    window.__bench = { keys: [], answers: [] };
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    document.addEventListener(
      "keydown",
      () => {
        const t0 = performance.now();
        frame().then(() => window.__bench.keys.push(performance.now() - t0));
      },
      true,
    );
    const wrap = () => {
      // After the first real answer, get_tracks is answered inside the page from that
      // answer's JSON text, parsed anew each time as the shell's bridge does. This keeps the
      // test relay's own (slow) transfer of large values out of the figures.
      const b = window.__TRACKLUME__;
      const invoke = b.invoke.bind(b);
      let cached = null;
      b.invoke = (cmd, args) => {
        const answer =
          cmd === "get_tracks" && cached
            ? new Promise((r) => setTimeout(() => r(JSON.parse(cached)), 5))
            : invoke(cmd, args).then((v) => {
                if (cmd === "get_tracks" && v.tracks.length >= 5000) cached = JSON.stringify(v);
                return v;
              });
        return answer.then((v) => {
          if (cmd === "get_tracks" && v.tracks.length >= 5000) {
            const t0 = performance.now();
            frame().then(() => window.__bench.answers.push(performance.now() - t0));
          }
          return v;
        });
      };
    };
    wrap();
  });
  await relay.goto("/library");
  await page.getByText("7,000 tracks · showing first 5,000.").waitFor();
  const field = page.getByPlaceholder("title, artist, album…");
  // Each of these matches every track, so every answer carries 5,000 rows.
  for (const text of ["t", "tr", "tra", "trac", "track", "trac", "tra", "tr", "t", "r", "ra", "rac", "rack"]) {
    await field.fill("");
    await field.pressSequentially(text, { delay: 30 });
  }
  await page.waitForTimeout(1500);
  // One answer at a time: the page's own cost of taking in 5,000 rows.
  const typing = await page.evaluate(() => ({ ...window.__bench }));
  await page.evaluate(() => {
    window.__bench.answers = [];
  });
  for (const text of ["track", "trac", "track", "trac", "track", "trac", "track", "trac"]) {
    const n = await page.evaluate(() => window.__bench.answers.length);
    await field.fill(text);
    await page.waitForFunction((k) => window.__bench.answers.length > k, n);
    await page.waitForTimeout(100);
  }
  const single = await page.evaluate(() => window.__bench);
  const summary = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))].toFixed(1);
    return `n=${s.length} median=${q(0.5)} ms p95=${q(0.95)} ms max=${s[s.length - 1].toFixed(1)} ms`;
  };
  console.log(`while typing, key press → next frame:        ${summary(typing.keys)}`);
  console.log(`while typing, 5,000-row answer → next frame: ${summary(typing.answers)}`);
  console.log(`one at a time, 5,000-row answer → next frame: ${summary(single.answers)}`);
  console.log(`rows in the document:          ${await page.locator("tr[data-track-id]").count()}`);
  await relay.close();
} finally {
  await browser.close();
  await server.close();
  await core.close();
  user.cleanup();
}
