/// <reference types="vitest/config" />
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { copyFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";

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

function routePages(): Plugin {
  let outDir = "dist";
  return {
    name: "tracklume-route-pages",
    apply: "build",
    enforce: "post",
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    writeBundle() {
      const index = join(outDir, "index.html");
      for (const name of ROUTE_PAGES) copyFileSync(index, join(outDir, `${name}.html`));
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
