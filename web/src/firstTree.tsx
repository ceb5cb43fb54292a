import { StrictMode } from "react";
import { App } from "./App";

/** The tree the window renders first; the build renders the same tree into the page files. */
export function firstTree() {
  return (
    <StrictMode>
      <App />
    </StrictMode>
  );
}

/** The attribute of the root element that names the route its built markup was rendered for. */
export const FIRST_FRAME_ATTR = "data-first-frame";

/**
 * Set on the root element when its built markup leaves out the route's page (one that loads
 * when first opened): React draws that frame again rather than taking it over, since
 * taking over a page it has not got yet is an error it would report.
 */
export const PARTIAL_FRAME_ATTR = "data-first-frame-partial";
