import "@fontsource-variable/geist/wght.css";
import "@fontsource-variable/geist-mono/wght.css";
import "./index.css";
import { flushSync } from "react-dom";
import { createRoot, hydrateRoot } from "react-dom/client";
import { FIRST_FRAME_ATTR, firstTree, PARTIAL_FRAME_ATTR } from "./firstTree";
import { currentPath, initRouter } from "./router";
import { isKnownPath } from "./routes";

initRouter(isKnownPath);

// The page file already shows the first frame of its route (rendered when the pages were
// built); React takes that markup over. Should the window's path not be the one the markup
// was rendered for, or the markup leave out a page that loads later, the same frame is drawn
// afresh instead, in one go (the window shows no step between).
const root = document.getElementById("root")!;
if (root.getAttribute(FIRST_FRAME_ATTR) === currentPath() && !root.hasAttribute(PARTIAL_FRAME_ATTR) && root.firstChild) {
  hydrateRoot(root, firstTree());
} else {
  // Cleared and drawn in the same task, so no frame shows the empty root between.
  root.replaceChildren();
  const fresh = createRoot(root);
  flushSync(() => fresh.render(firstTree()));
}
