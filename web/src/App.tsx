import { Frame } from "./components/Frame";
import { Dashboard } from "./pages/Dashboard";
import { DuplicatesPage } from "./pages/Duplicates";
import { LibraryPage } from "./pages/Library";
import { RbPlaylistsPage } from "./pages/RbPlaylists";
import { ScansPage } from "./pages/Scans";
import { InactivePage, NotFoundPage, PendingPage } from "./pages/Simple";
import { usePath } from "./router";
import { INACTIVE_PAGES, PENDING_PAGES } from "./routes";

function Page({ path }: { path: string }) {
  if (path === "/") return <Dashboard />;
  if (path === "/library") return <LibraryPage />;
  if (path === "/rekordbox-playlists") return <RbPlaylistsPage />;
  if (path === "/scans") return <ScansPage />;
  if (path === "/duplicates") return <DuplicatesPage />;
  if (path in PENDING_PAGES) return <PendingPage title={PENDING_PAGES[path]} />;
  if (path in INACTIVE_PAGES) return <InactivePage title={INACTIVE_PAGES[path]} />;
  return <NotFoundPage />;
}

export function App() {
  const path = usePath();
  return (
    <Frame>
      <Page key={path} path={path} />
    </Frame>
  );
}
