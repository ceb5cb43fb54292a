import { lazy, Suspense, useEffect } from "react";
import { Frame } from "./components/Frame";
import { Dashboard } from "./pages/Dashboard";
import { InactivePage, NotFoundPage } from "./pages/Simple";
import { usePath } from "./router";
import { INACTIVE_PAGES } from "./routes";

// The Dashboard is the first page drawn and comes with the main script; the other pages
// load when first opened, so the first frame waits for less script.
const pageModules = {
  library: () => import("./pages/Library"),
  rbPlaylists: () => import("./pages/RbPlaylists"),
  scans: () => import("./pages/Scans"),
  duplicates: () => import("./pages/Duplicates"),
  aiBuilder: () => import("./pages/AiBuilder"),
  aiHistory: () => import("./pages/AiHistory"),
  settings: () => import("./pages/Settings"),
};
const LibraryPage = lazy(() => pageModules.library().then((m) => ({ default: m.LibraryPage })));
const RbPlaylistsPage = lazy(() => pageModules.rbPlaylists().then((m) => ({ default: m.RbPlaylistsPage })));
const ScansPage = lazy(() => pageModules.scans().then((m) => ({ default: m.ScansPage })));
const DuplicatesPage = lazy(() => pageModules.duplicates().then((m) => ({ default: m.DuplicatesPage })));
const AiBuilderPage = lazy(() => pageModules.aiBuilder().then((m) => ({ default: m.AiBuilderPage })));
const AiHistoryPage = lazy(() => pageModules.aiHistory().then((m) => ({ default: m.AiHistoryPage })));
const SettingsPage = lazy(() => pageModules.settings().then((m) => ({ default: m.SettingsPage })));

/**
 * Once the first page is on screen (two animation frames after it is in place, a frame
 * showing it has been produced), fetch the other pages in the background so that opening
 * one is immediate; fetched earlier they would compete with the first frame.
 */
function afterFirstFrame(run: () => void): () => void {
  let cancelled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame : (f: () => void) => setTimeout(f, 16);
  frame(() =>
    frame(() => {
      if (!cancelled) timer = setTimeout(run, 0);
    }),
  );
  return () => {
    cancelled = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}

function Page({ path }: { path: string }) {
  if (path === "/") return <Dashboard />;
  if (path === "/library") return <LibraryPage />;
  if (path === "/rekordbox-playlists") return <RbPlaylistsPage />;
  if (path === "/scans") return <ScansPage />;
  if (path === "/duplicates") return <DuplicatesPage />;
  if (path === "/playlist-builder") return <AiBuilderPage />;
  if (path === "/playlists") return <AiHistoryPage />;
  if (path === "/settings") return <SettingsPage />;
  if (path in INACTIVE_PAGES) return <InactivePage title={INACTIVE_PAGES[path]} />;
  return <NotFoundPage />;
}

export function App() {
  const path = usePath();
  useEffect(
    () =>
      afterFirstFrame(() => {
        for (const load of Object.values(pageModules)) load().catch(() => {});
      }),
    [],
  );
  return (
    <Frame>
      <Suspense fallback={null}>
        <Page key={path} path={path} />
      </Suspense>
    </Frame>
  );
}
