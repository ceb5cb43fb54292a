/// <reference types="vitest/config" />
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { build, defineConfig, type Plugin } from "vite";

// One page file per route, as the window's asset table looks them up ("/library" finds
// "/library.html"); each is the same entry page, and the router picks the page.
const ROUTE_PAGES = [
  "library",
  "rekordbox-playlists",
  "scans",
  "duplicates",
  "playlist-builder",
  "playlists",
  "settings",
  "playlist-import",
  "artwork",
  "downloads",
  "xdj-az",
  "404",
  "_not-found",
];

/** The route a page file serves: "index" is "/", "library" is "/library". */
const routeOf = (name: string) => (name === "index" ? "/" : `/${name}`);

/**
 * Writes the page file of every route with that route's first frame already in its root
 * element: the sidebar with the route's entry current and, for the pages that come with the
 * main script (the Dashboard among them), the page's first state. The frame is painted as
 * soon as the file is parsed; the main script then takes the markup over (hydration).
 * The markup comes from src/firstFrame.tsx, built for Node next to the pages.
 */
function routePages(): Plugin {
  let root = ".";
  let outDir = "dist";
  return {
    name: "tracklume-route-pages",
    apply: "build",
    enforce: "post",
    configResolved(config) {
      root = config.root;
      outDir = resolve(config.root, config.build.outDir);
    },
    async writeBundle() {
      const serverDir = resolve(root, "node_modules/.tracklume-first-frame");
      await build({
        configFile: false,
        root,
        logLevel: "warn",
        plugins: [react()],
        build: {
          ssr: resolve(root, "src/firstFrame.tsx"),
          outDir: serverDir,
          emptyOutDir: true,
          rollupOptions: { output: { entryFileNames: "first-frame.mjs" } },
        },
      });
      const entry = pathToFileURL(join(serverDir, "first-frame.mjs")).href;
      const { withFirstFrame } = (await import(`${entry}?at=${Date.now()}`)) as typeof import("./src/firstFrame");
      const template = readFileSync(join(outDir, "index.html"), "utf8");
      for (const name of ["index", ...ROUTE_PAGES]) {
        writeFileSync(join(outDir, `${name}.html`), withFirstFrame(template, routeOf(name)));
      }
    },
  };
}

// The first layout needs the sans face's Latin subset. Asked for at the top of the page it
// is in hand when the first frame is laid out; found only then, the text would first be
// laid out in the fallback faces (each looked up through fontconfig, tens of milliseconds
// on a plain Linux desktop) and laid out again once the face arrives.
const FIRST_FRAME_FONTS = [/^static\/geist-latin-wght-normal-[\w-]+\.woff2$/];

function preloadFirstFrameFonts(): Plugin {
  return {
    name: "tracklume-preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {}).filter((f) => FIRST_FRAME_FONTS.some((re) => re.test(f)));
        if (files.length !== FIRST_FRAME_FONTS.length) {
          throw new Error(`tracklume-preload-fonts: expected ${FIRST_FRAME_FONTS.length} font files, found ${files.join(", ") || "none"}`);
        }
        return files.map((f) => ({
          tag: "link",
          attrs: { rel: "preload", as: "font", type: "font/woff2", crossorigin: "", href: `/${f}` },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), preloadFirstFrameFonts(), routePages()],
  build: {
    outDir: "dist",
    assetsDir: "static",
    emptyOutDir: true,
    reportCompressedSize: true,
  },
  server: { port: 3000, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // CTest runs this beside the C++ suites; on a busy machine a page test can take longer
    // than the default 5 s without anything being wrong.
    testTimeout: 20000,
  },
});
