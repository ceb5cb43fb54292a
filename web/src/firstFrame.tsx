// The first frame of every page file: the tree React draws first, before any command has
// answered, rendered to markup when the pages are built. The page file then shows the
// frame (and the Dashboard's first state on "/") as soon as it is parsed, before the main
// script has run, and the script takes that markup over instead of drawing it again.
// Build-time only: the window's scripts never load this module.
import { renderToString } from "react-dom/server";
import { FIRST_FRAME_ATTR, firstTree, PARTIAL_FRAME_ATTR } from "./firstTree";
import { startAtPath } from "./router";

/**
 * The markup of the first frame at a route ("/" for the Dashboard). A page that loads when
 * first opened is not in the main script, so its first frame is the sidebar over an empty
 * main area, as in the window before that page has arrived.
 */
export function renderFirstFrame(path: string): string {
  startAtPath(path);
  return renderToString(firstTree());
}

/** Whether the markup leaves out a page that loads when first opened (React's marker of it). */
export const isPartial = (markup: string) => markup.includes("<!--$!-->");

const ENTRY_SCRIPT = /<script type="module" crossorigin src="([^"]+)"><\/script>/;

/**
 * The main script, started once the first frame is on screen. A module script in the head
 * runs as soon as the file is parsed, in the same task, so the window would paint nothing
 * until the script had run (a quarter of a second); started two animation frames later, the
 * frame in the page file has been painted first. The script is fetched and compiled
 * meanwhile (module preload). Should no frame come (a window that is not shown), it starts
 * after 200 ms all the same.
 */
function startAfterFirstFrame(src: string): string {
  const url = JSON.stringify(src);
  return (
    `<script type="module">let go = () => { go = () => {}; import(${url}); };` +
    ` requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => go())));` +
    ` setTimeout(() => go(), 200);</script>`
  );
}

/**
 * A page file as built, with the first frame of `path` in its root element and the main
 * script started after that frame has been painted.
 */
export function withFirstFrame(html: string, path: string): string {
  const empty = '<div id="root"></div>';
  if (!html.includes(empty)) throw new Error("the page has no empty root element to fill");
  const entry = ENTRY_SCRIPT.exec(html);
  if (!entry) throw new Error("the page has no main script");
  const markup = renderFirstFrame(path);
  const partial = isPartial(markup) ? ` ${PARTIAL_FRAME_ATTR}` : "";
  const root = `<div id="root" ${FIRST_FRAME_ATTR}="${path}"${partial}>${markup}</div>`;
  return html
    .replace(entry[0], () => `<link rel="modulepreload" crossorigin href="${entry[1]}">`)
    .replace(empty, () => `${root}\n    ${startAfterFirstFrame(entry[1])}`);
}
