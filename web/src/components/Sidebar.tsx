import { Disc3 } from "lucide-react";
import { aiBadge, dupBadge, scanBadge } from "../lib/liveBadges";
import { cn } from "../lib/cn";
import { Link, usePath } from "../router";
import { isCurrent, NAV, type LiveBadgeKind } from "../routes";
import { aiStore, dupStore, scanStore, useStore } from "../stores";
import { onDragRegionMouseDown } from "./dragRegion";

function useLiveBadges(): Record<LiveBadgeKind, string | null> {
  const scan = useStore(scanStore);
  const dup = useStore(dupStore);
  const ai = useStore(aiStore);
  return { scan: scanBadge(scan), dup: dupBadge(dup), ai: aiBadge(ai) };
}

export function Sidebar() {
  const path = usePath();
  const badges = useLiveBadges();
  return (
    <aside className="flex h-full w-56 shrink-0 flex-col border-r border-border bg-background">
      <div
        className="flex select-none items-center gap-2 px-5 pb-4 pt-12"
        data-drag-region
        onMouseDown={onDragRegionMouseDown}
      >
        <Disc3 className="size-5 text-foreground" aria-hidden />
        <span className="font-semibold tracking-tight">tracklume</span>
      </div>
      <nav className="flex flex-1 flex-col gap-0.5 px-3" aria-label="Main">
        {NAV.map((entry) => {
          const current = isCurrent(entry.route, path);
          const badge = entry.badge ? badges[entry.badge] : null;
          const Icon = entry.icon;
          return (
            <Link
              key={entry.route}
              href={entry.route}
              aria-current={current ? "page" : undefined}
              className={cn(
                "flex h-9 items-center gap-2.5 rounded-md px-2.5 text-sm transition-colors",
                current
                  ? "bg-accent font-medium text-accent-foreground"
                  : "text-muted-foreground hover:bg-accent/50 hover:text-foreground",
              )}
            >
              <Icon className={cn("size-4 shrink-0", badge != null && "animate-pulse")} aria-hidden />
              <span className="flex-1 truncate">{entry.label}</span>
              {badge != null ? (
                <span className="flex items-center gap-1.5" data-live-badge>
                  <span className="size-1.5 animate-pulse rounded-full bg-emerald-400" aria-hidden />
                  <span className="text-[10px] tabular-nums text-emerald-300">{badge}</span>
                </span>
              ) : null}
            </Link>
          );
        })}
      </nav>
      <div className="px-5 py-4 text-xs text-muted-foreground">Built for Rekordbox 6/7</div>
    </aside>
  );
}
