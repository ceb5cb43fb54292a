import { Frame } from "./components/Frame";
import { Dashboard } from "./pages/Dashboard";
import { AiBuilderPage } from "./pages/AiBuilder";
import { AiHistoryPage } from "./pages/AiHistory";
import { DuplicatesPage } from "./pages/Duplicates";
import { LibraryPage } from "./pages/Library";
import { RbPlaylistsPage } from "./pages/RbPlaylists";
import { ScansPage } from "./pages/Scans";
import { SettingsPage } from "./pages/Settings";
import { InactivePage, NotFoundPage } from "./pages/Simple";
import { usePath } from "./router";
import { INACTIVE_PAGES } from "./routes";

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
  return (
    <Frame>
      <Page key={path} path={path} />
    </Frame>
  );
}
