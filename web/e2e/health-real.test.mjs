// The Scans and Duplicates pages with the real helper scripts of the repository on small
// generated audio: the real analyser measures files made with ffmpeg, the real finder
// fingerprints them. Skips a page whose script or command this build does not have yet.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { browserSuite, nav, needs, playlist, REPO_PYTHON, setup, syncLibrary, waitUntil } from "./common.mjs";

// The scripts under test; TRACKLUME_E2E_PYTHON points at another checkout's python/ folder.
const SCRIPTS = process.env.TRACKLUME_E2E_PYTHON || REPO_PYTHON;
const has = (name) => existsSync(join(SCRIPTS, name));
const suite = browserSuite("real helpers", [
  ["sync_rekordbox", {}],
  ["analyze_tracks", { req: { scope: "selected", trackIds: [] } }],
  ["run_duplicates", { req: { mode: "bogus-probe" } }],
  ["get_duplicates", {}],
]);

/** One channel of seed-dependent material: a melody, a bass line and noise hits. */
function musicExpr(seed) {
  const [a, b, c] = [1 + (seed % 11), 2 + ((seed * 7) % 13), 3 + ((seed * 5) % 17)];
  const r = 3 + (seed % 4);
  const base = 110 * 2 ** ((seed % 12) / 12);
  return (
    `0.22*sin(2*PI*t*${2 * base}*pow(2,mod(floor(t*${r})*${a}+${c},12)/12))` +
    `+0.18*sin(2*PI*t*${base / 2}*pow(2,mod(floor(t*${r}/4)*${b},7)/12))` +
    `+(2*random(0)-1)*0.22*exp(-mod(t*${1 + (seed % 3)},1)*${6 + (seed % 5)})` +
    `+(2*random(1)-1)*0.06*exp(-mod(t*${r}+0.5,1)*3)`
  );
}

const ffmpeg = (...args) => execFileSync("ffmpeg", ["-v", "error", "-nostdin", "-y", ...args]);

/** `seconds` of the material of `seed` as a WAV, then encoded to `name` from that same WAV. */
function makeAudio(dir, name, seed, seconds, codec) {
  const wav = join(dir, `base-${seed}-${seconds}.wav`);
  if (!existsSync(wav)) {
    const e = musicExpr(seed);
    ffmpeg("-f", "lavfi", "-i", `aevalsrc='${e}|${e}':s=44100:d=${seconds}`, "-c:a", "pcm_s16le", wav);
  }
  const path = join(dir, name);
  ffmpeg("-i", wav, ...codec, path);
  return path;
}

/** The real scripts, except the library reader the harness fakes. */
function useRealScripts(env) {
  for (const f of readdirSync(SCRIPTS)) {
    if (f.endsWith(".py") && f !== "rekordbox_reader.py") copyFileSync(join(SCRIPTS, f), join(env.project, "python", f));
  }
}

async function audioLibrary() {
  const env = await setup(suite.browser);
  useRealScripts(env);
  const dir = join(env.user.root, "music");
  mkdirSync(dir, { recursive: true });
  const mp3 = (kbps) => ["-c:a", "libmp3lame", "-b:a", `${kbps}k`];
  const tracks = [
    { id: "a1", title: "Night Drive", artist: "Lumen", path: makeAudio(dir, "night-320.mp3", 3, 40, mp3(320)), bitrate_kbps: 320 },
    { id: "a2", title: "Night Drive", artist: "Lumen", path: makeAudio(dir, "night-128.mp3", 3, 40, mp3(128)), bitrate_kbps: 128 },
    { id: "b1", title: "Other Song", artist: "Someone", path: makeAudio(dir, "other.mp3", 8, 40, mp3(320)), bitrate_kbps: 320 },
    { id: "x1", title: "Broken", artist: "Nobody", path: join(dir, "missing.mp3"), bitrate_kbps: 320 },
  ].map((t) => ({ bpm: 124, length_sec: 40, rating: 0, play_count: 0, ...t }));
  await syncLibrary(env, { tracks, playlists: [playlist("p1", "Set", ["a2", "b1"])], stats: null });
  return env;
}

describe("real helper scripts", () => {
  test("the Scans page runs the real analyser", async (t) => {
    if (!has("audio_analyzer.py")) return t.skip("python/audio_analyzer.py is not there yet");
    if (!needs(t, suite.missing, "sync_rekordbox", "analyze_tracks")) return;
    const env = await audioLibrary();
    try {
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/scans");
      await page.getByText(/0 \/ 4 analyzed\./).waitFor();
      await page.getByRole("button", { name: "Scan everything" }).click();
      await page.locator("[data-scan-done]").waitFor({ timeout: 120_000 });
      assert.equal(await page.locator("[data-scan-done]").textContent(), "Done — 3 analyzed, 1 errors.");
      await page.getByText("Errored tracks (1)").waitFor();
      assert.equal(await page.locator('[data-failed-id="x1"]').count(), 1);
      // the 128 kbit/s copy is flagged
      await page.locator('[data-flag-row="very_low_bitrate"], [data-flag-row="low_bitrate"]').first().waitFor();
      assert.ok((await page.locator("[data-lufs-bucket]").count()) > 0, "loudness histogram");
    } finally {
      await env.teardown();
    }
  });

  test("the Duplicates page runs the real finder", async (t) => {
    if (!has("duplicate_finder.py")) return t.skip("python/duplicate_finder.py is not there yet");
    if (!needs(t, suite.missing, "sync_rekordbox", "run_duplicates", "get_duplicates")) return;
    const env = await audioLibrary();
    try {
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/duplicates");
      await page.getByRole("button", { name: "Fast scan" }).click();
      await nav(page, "Library").click();
      await nav(page, /Duplicates/).click();
      await page.locator("[data-dup-result]").waitFor({ timeout: 120_000 });
      assert.match(await page.locator("[data-dup-result]").textContent(), /^Examined all 4 tracks \(fast mode\) · \d+ acoustically fingerprinted · 1 clusters confirmed\.$/);
      const cluster = page.locator("[data-cluster-id]");
      await cluster.first().waitFor();
      assert.equal(await cluster.count(), 1);
      assert.deepEqual((await cluster.locator("[data-member-id]").evaluateAll((els) => els.map((e) => e.dataset.memberId))).sort(), ["a1", "a2"]);
      await waitUntil(async () => (await page.locator("[data-keeper]").count()) === 1);
    } finally {
      await env.teardown();
    }
  });
});
