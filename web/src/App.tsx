import { Frame } from "./components/Frame";
import { Dashboard } from "./pages/Dashboard";
import { LibraryPage } from "./pages/Library";
import { InactivePage, NotFoundPage, PendingPage } from "./pages/Simple";
import { usePath } from "./router";
import { INACTIVE_PAGES, PENDING_PAGES } from "./routes";

function Page({ path }: { path: string }) {
  if (path === "/") return <Dashboard />;
  if (path === "/library") return <LibraryPage />;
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
