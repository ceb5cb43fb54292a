import {
  Activity,
  Copy,
  History,
  LayoutDashboard,
  ListMusic,
  Music,
  Settings,
  Sparkles,
  type LucideIcon,
} from "lucide-react";

export type LiveBadgeKind = "scan" | "dup" | "ai";

export interface NavEntry {
  label: string;
  route: string;
  icon: LucideIcon;
  badge?: LiveBadgeKind;
}

/** The sidebar, in order. */
export const NAV: NavEntry[] = [
  { label: "Dashboard", route: "/", icon: LayoutDashboard },
  { label: "Library", route: "/library", icon: Music },
  { label: "RB Playlists", route: "/rekordbox-playlists", icon: ListMusic },
  { label: "Scans", route: "/scans", icon: Activity, badge: "scan" },
  { label: "Duplicates", route: "/duplicates", icon: Copy, badge: "dup" },
  { label: "AI Builder", route: "/playlist-builder", icon: Sparkles, badge: "ai" },
  { label: "AI History", route: "/playlists", icon: History },
  { label: "Settings", route: "/settings", icon: Settings },
];

/** Routes that exist in the page set without a feature behind them. */
export const INACTIVE_PAGES: Record<string, string> = {
  "/playlist-import": "Playlist Import",
  "/artwork": "Artwork",
  "/downloads": "Downloads",
  "/xdj-az": "XDJ-AZ",
};

export const NOT_FOUND_PATHS = ["/404", "/_not-found"];

export function isKnownPath(path: string): boolean {
  return (
    NAV.some((e) => e.route === path) ||
    path in INACTIVE_PAGES ||
    NOT_FOUND_PATHS.includes(path)
  );
}

/** Whether a sidebar entry is the current one for a path. */
export function isCurrent(route: string, path: string): boolean {
  return route === "/" ? path === "/" : path.startsWith(route);
}
