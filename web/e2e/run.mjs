// Browser tests of the built pages against the real core.
//   node e2e/run.mjs --host /path/to/tracklume-headless
// Chromium is the one found on PATH (or named by TRACKLUME_CHROMIUM); no browser is downloaded.
import { accessSync, constants, existsSync } from "node:fs";
import { delimiter, join, resolve } from "node:path";
import { DIST_DIR } from "./harness.mjs";

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

function onPath(names) {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const n of names) {
      const p = join(dir, n);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  return undefined;
}

const host = arg("--host") ?? process.env.TRACKLUME_HEADLESS;
const browser = process.env.TRACKLUME_CHROMIUM || onPath(["chromium", "chromium-browser"]);
const problems = [];
if (!host || !existsSync(host)) problems.push(`headless host not found (${host ?? "give --host PATH"})`);
if (!browser) problems.push("chromium not found on PATH (Debian package chromium)");
if (!existsSync(join(DIST_DIR, "index.html"))) problems.push("no built pages in web/dist: run `npm run build` first");
if (problems.length) {
  for (const p of problems) console.error(`e2e: ${p}`);
  process.exit(1);
}
process.env.TRACKLUME_HEADLESS = resolve(host); // the host starts in each test user's own folder
process.env.TRACKLUME_CHROMIUM = browser;
await import("./pages.test.mjs");
await import("./health-pages.test.mjs");
await import("./ai-pages.test.mjs");
await import("./health-real.test.mjs");
await import("./first-frame.test.mjs");
