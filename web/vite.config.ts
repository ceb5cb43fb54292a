/// <reference types="vitest/config" />
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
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
  return {
    name: "tracklume-route-pages",
    apply: "build",
    generateBundle(_options, bundle) {
      const index = bundle["index.html"];
      if (!index || index.type !== "asset") return;
      for (const name of ROUTE_PAGES) {
        this.emitFile({ type: "asset", fileName: `${name}.html`, source: index.source });
      }
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), routePages()],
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
  },
});
