// The AI Builder, AI History and Settings pages and the inactive routes against the real
// core, with fake engines: `claude` and `codex` tools, a loopback Messages API, and the key
// kept in a real Secret Service of a private D-Bus session.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { installFakeAi, startMessagesApi } from "./ai.mjs";
import {
  assertText,
  browserSuite,
  builderLayout,
  currentNav,
  nav,
  needs,
  setup,
  shoot,
  subtitle,
  syncLibrary,
  waitUntil,
} from "./common.mjs";
import { nextFrame } from "./harness.mjs";
import { healthLibrary } from "./health.mjs";

const KEY = "sk-ant-e2e-Zq8vK3pL0wXyT5";
const suite = browserSuite("AI pages", [
  ["sync_rekordbox", {}],
  ["get_settings", {}],
  ["set_ai_provider", { req: { provider: "bogus-probe" } }],
  ["set_anthropic_key", { req: { apiKey: null } }],
  ["generate_playlist", { req: null }],
  ["list_playlists", {}],
  ["export_playlist", { id: "" }],
  ["open_ai_chat", { req: { provider: "bogus-probe" } }],
]);

describe("the four inactive routes", () => {
  for (const [route, heading] of [
    ["/playlist-import", "Playlist Import"],
    ["/artwork", "Artwork"],
    ["/downloads", "Downloads"],
    ["/xdj-az", "XDJ-AZ"],
  ]) {
    test(`${route} shows only its notice`, async () => {
      const env = await setup(suite.browser);
      try {
        const relay = await env.relay();
        const { page } = relay;
        await relay.goto(route);
        await assertText(page.locator("h1"), heading);
        await assertText(subtitle(page), "This feature is not available in this build.");
        assert.equal(await currentNav(page).count(), 0);
        assert.deepEqual(relay.calls.map((c) => c.cmd).filter((c) => c !== "rekordbox_status"), []);
        if (route === "/xdj-az") await shoot(page, "inactive.png");
      } finally {
        await env.teardown();
      }
    });
  }
});

describe("AI Builder layout", () => {
  test("the cards stack until both fit beside the sidebar; Generate playlist stays whole in its card", async (t) => {
    if (!needs(t, suite.missing, "get_settings")) return;
    const env = await setup(suite.browser);
    try {
      const relay = await env.relay();
      const { page } = relay;
      await relay.goto("/playlist-builder");
      await page.getByRole("button", { name: "Generate playlist" }).waitFor();
      for (const [width, height, stacked] of [
        [1024, 720, true],
        [1180, 720, true],
        [1240, 800, true],
        [1260, 800, false],
        [1440, 900, false],
      ]) {
        await page.setViewportSize({ width, height });
        await page.evaluate(() => document.fonts.ready);
        await nextFrame(page);
        assert.deepEqual(await builderLayout(page), { inCard: true, onTop: true, whole: true, stacked }, `${width}x${height}`);
        await shoot(page, `ai-builder-${width}x${height}.png`);
      }
    } finally {
      await env.teardown();
    }
  });
});

describe("AI pages", () => {
  const cmds = ["sync_rekordbox", "get_settings", "set_ai_provider", "set_anthropic_key", "generate_playlist", "list_playlists", "export_playlist", "open_ai_chat"];

  test("each engine generates, a run is cancelled, the history exports, the key is saved and cleared", async (t) => {
    if (!needs(t, suite.missing, ...cmds)) return;
    const api = await startMessagesApi();
    let fakes;
    const env = await setup(suite.browser, {
      prepare(user) {
        fakes = installFakeAi(user);
        user.env.TRACKLUME_ANTHROPIC_BASE_URL = api.url;
        return fakes.hostWrapper;
      },
    });
    const consoleText = [];
    try {
      await syncLibrary(env, healthLibrary());
      const relay = await env.relay();
      const { page } = relay;
      page.on("console", (m) => consoleText.push(m.text()));
      const engineBadge = page.locator("[data-engine-badge]");
      const hint = (value) => page.locator(`[data-engine-choice="${value}"] [data-engine-hint]`);
      const choose = async (value, label) => {
        await page.locator(`[data-engine-choice="${value}"]`).click();
        await assertText(engineBadge, `Using ${label}`);
      };
      const generate = async () => {
        const before = relay.callsOf("generate_playlist").length;
        await page.getByRole("button", { name: "Generate playlist" }).click();
        await waitUntil(() => relay.callsOf("generate_playlist").length === before + 1 && relay.callsOf("generate_playlist").at(-1).delivered, 30_000);
        return relay.callsOf("generate_playlist").at(-1);
      };

      // Settings: both tools found, no key
      await relay.goto("/settings");
      await assertText(engineBadge, "Using Claude Code");
      assert.equal(await hint("codex").textContent(), "Uses your ChatGPT plan");
      assert.equal(await hint("api").textContent(), "Pay per request with your own key · not set up");
      await assertText(page.locator("[data-key-badge]"), "Not set");
      assert.equal(await page.getByLabel("Anthropic API key").getAttribute("placeholder"), "sk-ant-...");
      await choose("codex", "Codex");
      assert.deepEqual(relay.callsOf("set_ai_provider").at(-1).args, { req: { provider: "codex" } });

      // Codex
      await nav(page, /AI Builder/).click();
      await assertText(page.locator("[data-engine-link]"), "AI: Codex");
      let call = await generate();
      assert.deepEqual(call.args.req, {
        gigType: "Peak time",
        roomSize: "300-person club",
        mood: "Energetic",
        durationMin: 60,
        bpmMin: 120,
        bpmMax: 130,
        energyCurve: "Build steadily, peak around 75%, ease down at the end",
        brief: "",
        model: "fast",
        avoidRecent: false,
      });
      assert.ok("ok" in call.answer, `codex: ${call.answer.err}`);
      await assertText(page.locator("[data-result-card] h3"), "Codex Set");
      await assertText(page.locator("[data-result-footer]"), "via Codex");
      assert.equal(await page.locator("[data-result-track]").count(), 3);

      await page.getByRole("button", { name: "Export to Rekordbox XML" }).click();
      await page.locator("[data-export-path]").waitFor({ timeout: 15_000 });
      const exported = await page.locator("[data-export-path]").textContent();
      const xml = readFileSync(exported, "utf8");
      assert.match(xml, /<DJ_PLAYLISTS/);
      assert.match(xml, /Name="Codex Set"/);
      await shoot(page, "ai-builder.png");

      // Claude Code, with token counts
      await nav(page, "Settings").click();
      await choose("claude", "Claude Code");
      await nav(page, /AI Builder/).click();
      call = await generate();
      assert.ok("ok" in call.answer, `claude: ${call.answer.err}`);
      await assertText(page.locator("[data-result-footer]"), "via Claude Code · 1234 in · 56 out");
      assert.equal(await page.locator("[data-export-path]").count(), 0); // a new generation forgets the last export

      // a slow run: leave, come back, still counting; then cancel it
      fakes.setSlow(true);
      await page.getByRole("button", { name: "Generate playlist" }).click();
      await page.getByRole("button", { name: /^Cancel \(\d+s\)$/ }).waitFor();
      assert.equal(await nav(page, /AI Builder/).textContent(), "AI Builder…");
      await nav(page, "Library").click();
      await nav(page, /AI Builder/).click();
      await page.getByRole("button", { name: /^Cancel \([1-9]\d*s\)$/ }).waitFor({ timeout: 5_000 });
      await page.getByText(/^Reading library and selecting tracks… \(\d+s\)$/).waitFor();
      await page.getByRole("button", { name: /^Cancel/ }).click();
      await assertText(page.getByRole("alert"), "AI generation cancelled");
      await assertText(page.locator("[data-result-description]"), "Your generated set will appear here.");
      fakes.setSlow(false);

      // the API engine with a key saved in the Secret Service
      await nav(page, "Settings").click();
      const field = page.getByLabel("Anthropic API key");
      await field.fill(`  ${KEY}  `);
      await shoot(page, "settings-typing.png");
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByText("Saved.").waitFor();
      assert.deepEqual(relay.callsOf("set_anthropic_key").at(-1).args, { req: { apiKey: KEY } });
      assert.ok("ok" in relay.callsOf("set_anthropic_key").at(-1).answer, `save: ${relay.callsOf("set_anthropic_key").at(-1).answer.err}`);
      await assertText(page.locator("[data-key-badge]"), "Stored locally");
      assert.equal(await field.inputValue(), "");
      assert.equal(await field.getAttribute("placeholder"), "•••••••••••••••• (saved)");
      assert.equal(await hint("api").textContent(), "Pay per request with your own key");
      await choose("api", "Anthropic API");
      await shoot(page, "settings.png");
      await nav(page, /AI Builder/).click();
      await assertText(page.locator("[data-engine-link]"), "AI: Anthropic API");
      assert.equal(await page.getByRole("button", { name: "Chat in Terminal" }).count(), 0);
      call = await generate();
      assert.ok("ok" in call.answer, `api: ${call.answer.err}`);
      await assertText(page.locator("[data-result-footer]"), "via Anthropic API · 500 in · 40 out");
      assert.equal(api.requests.at(-1).path, "/v1/messages");
      assert.equal(api.requests.at(-1).headers["x-api-key"], KEY);

      // the history, newest first, and an export from it
      await nav(page, "AI History").click();
      await page.locator("[data-history-id]").first().waitFor();
      assert.deepEqual(await page.locator("[data-history-id] h3").allTextContents(), ["API Set", "Claude Peak", "Codex Set"]);
      const codex = page.locator("[data-history-id]").nth(2);
      await codex.getByRole("button", { name: "Re-export" }).waitFor();
      const first = page.locator("[data-history-id]").first();
      assert.match(await first.locator("[data-history-description]").textContent(), /^2 tracks · 60min · 120–130 BPM · created just now$/);
      const lists = relay.callsOf("list_playlists").length;
      await first.getByRole("button", { name: "Export" }).click();
      await first.getByRole("button", { name: "Re-export" }).waitFor({ timeout: 15_000 });
      assert.equal(relay.callsOf("list_playlists").length, lists + 1);
      const path = await first.locator("[data-history-path]").textContent();
      assert.match(readFileSync(path, "utf8"), /Name="API Set"/);
      await shoot(page, "ai-history.png");

      // clearing the key: Cancel keeps it, OK removes it
      await nav(page, "Settings").click();
      await assertText(page.locator("[data-key-badge]"), "Stored locally");
      page.once("dialog", (d) => d.dismiss());
      await page.getByRole("button", { name: "Clear" }).click();
      await assertText(page.locator("[data-key-badge]"), "Stored locally");
      page.once("dialog", (d) => {
        assert.equal(d.message(), "Clear the stored Anthropic API key? AI playlist generation will stop working until you set a new one.");
        d.accept();
      });
      await page.getByRole("button", { name: "Clear" }).click();
      await assertText(page.locator("[data-key-badge]"), "Not set");
      assert.deepEqual(relay.callsOf("set_anthropic_key").at(-1).args, { req: { apiKey: "" } });

      // the chat opens in the (fake) terminal
      await page.locator("[data-engine-card]").getByRole("button", { name: "Claude Code", exact: true }).click();
      await page.getByText("Opened in Terminal — ask it to build a set; it saves to AI History.").waitFor();
      assert.deepEqual(relay.callsOf("open_ai_chat").at(-1).args, { req: { provider: "claude" } });
      await waitUntil(() => fakes.terminalRuns().length === 1);

      // the key shows nowhere: not in the page, its console or the host's output
      const html = await page.content();
      assert.ok(!html.includes(KEY), "the key is not in the page");
      assert.ok(!consoleText.some((l) => l.includes(KEY)), "the key is not in the console");
      assert.ok(!env.host.stderr().includes(KEY), "the key is not in the host's output");
      // nor in the application's own files (database and logs); the key store keeps it
      const appDir = join(env.user.env.XDG_DATA_HOME, "com.brightharborlab.tracklume");
      const files = readdirSync(appDir, { recursive: true }).map((f) => join(appDir, f)).filter((f) => statSync(f).isFile());
      assert.ok(files.some((f) => f.endsWith("cache.db")), `the data folder holds the database: ${files}`);
      for (const f of files) assert.ok(!readFileSync(f).includes(KEY), `the key is not in ${f}`);
      assert.deepEqual(relay.errors, []);
    } finally {
      await env.teardown();
      await api.close();
    }
  });
});
