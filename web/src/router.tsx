// Client-side navigation: a link replaces the page content without reloading the
// scripts, so the stores keep their state while the user moves between routes.
import { useSyncExternalStore, type AnchorHTMLAttributes, type MouseEvent } from "react";

const listeners = new Set<() => void>();
let current = "/";

/** A location path as the router matches it: "/index.html" is "/", "/library.html" is "/library". */
export function normalisePath(pathname: string): string {
  let p = pathname;
  try {
    p = decodeURIComponent(p);
  } catch {
    // keep the raw path
  }
  if (!p.startsWith("/")) p = "/" + p;
  if (p.length > 1 && p.endsWith("/")) p = p.replace(/\/+$/, "") || "/";
  if (p.endsWith(".html")) p = p.slice(0, -".html".length);
  if (p === "/index" || p.endsWith("/index")) p = p.slice(0, -"index".length) || "/";
  if (p.length > 1 && p.endsWith("/")) p = p.slice(0, -1);
  return p;
}

function emit() {
  for (const l of [...listeners]) l();
}

/**
 * Reads the window's location at start. A full load of a path that has no page comes from
 * the asset table's fall-back to the Dashboard, so it shows the Dashboard.
 */
export function initRouter(isKnown: (path: string) => boolean): void {
  const p = normalisePath(window.location.pathname);
  current = p;
  if (!isKnown(p)) {
    current = "/";
    window.history.replaceState(null, "", "/");
  }
  window.addEventListener("popstate", () => {
    current = normalisePath(window.location.pathname);
    emit();
  });
}

/**
 * Starts the router at a path without a window: the build renders each route's first frame
 * this way, so the page file already holds what the scripts will draw first.
 */
export function startAtPath(path: string): void {
  current = normalisePath(path);
}

export function currentPath(): string {
  return current;
}

export function navigate(to: string): void {
  const p = normalisePath(to);
  if (p === current) return;
  window.history.pushState(null, "", to);
  current = p;
  emit();
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => {
    listeners.delete(l);
  };
}

export function usePath(): string {
  return useSyncExternalStore(subscribe, currentPath, currentPath);
}

export function Link({ href, onClick, target, ...rest }: AnchorHTMLAttributes<HTMLAnchorElement> & { href: string }) {
  const handle = (e: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(e);
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey || e.ctrlKey || e.shiftKey) return;
    if (target && target !== "_self") return;
    e.preventDefault();
    navigate(href);
  };
  return <a href={href} target={target} onClick={handle} {...rest} />;
}
