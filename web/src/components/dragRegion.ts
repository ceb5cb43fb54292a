import type { MouseEvent } from "react";
import { startDragging, toggleMaximize } from "../api";

/** Mouse handler of the areas that move the window: press and move drags, a double-click maximises. */
export function onDragRegionMouseDown(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0) return;
  if (e.detail === 2) toggleMaximize();
  else startDragging();
}
