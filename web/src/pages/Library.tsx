import { useVirtualizer } from "@tanstack/react-virtual";
import { Search } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { getTracks } from "../api";
import { Card, CardContent } from "../components/Card";
import { Input, Label } from "../components/Field";
import { PageHeader, useScrollElement } from "../components/Frame";
import { TrackRowView, LIBRARY_COLUMNS, ROW_HEIGHT } from "../components/TrackTable";
import { cn } from "../lib/cn";
import type { TrackRow, TrackSort, TracksQuery } from "../types";

export const LIBRARY_LIMIT = 5000;

export interface LibraryFilter {
  q: string;
  bpmMin: string;
  bpmMax: string;
  sort: TrackSort;
  dir: "asc" | "desc";
}

function bpmValue(text: string): number | undefined {
  if (text.trim() === "") return undefined;
  const n = Number(text);
  return Number.isFinite(n) ? n : undefined;
}

/** The `get_tracks` query of a filter state: empty fields are left out. */
export function libraryQuery(f: LibraryFilter): TracksQuery {
  const query: TracksQuery = {};
  if (f.q !== "") query.q = f.q;
  const min = bpmValue(f.bpmMin);
  if (min !== undefined) query.bpmMin = min;
  const max = bpmValue(f.bpmMax);
  if (max !== undefined) query.bpmMax = max;
  query.sort = f.sort;
  query.dir = f.dir;
  query.limit = LIBRARY_LIMIT;
  return query;
}

/** Next sort state after a click on a sortable header. */
export function nextSort(f: Pick<LibraryFilter, "sort" | "dir">, column: TrackSort): Pick<LibraryFilter, "sort" | "dir"> {
  if (f.sort === column) return { sort: column, dir: f.dir === "desc" ? "asc" : "desc" };
  return { sort: column, dir: "desc" };
}

/** "7,000 tracks · showing first 5,000." */
export function librarySubtitle(total: number, shown: number): string {
  let s = `${total.toLocaleString()} tracks`;
  if (shown < total) s += ` · showing first ${shown.toLocaleString()}`;
  return s + ".";
}

export function LibraryPage() {
  const [rows, setRows] = useState<TrackRow[]>([]);
  const [total, setTotal] = useState(0);
  const [filter, setFilter] = useState<LibraryFilter>({ q: "", bpmMin: "", bpmMax: "", sort: "rating", dir: "desc" });
  const [loading, setLoading] = useState(false);
  const latest = useRef(0);

  useEffect(() => {
    const seq = ++latest.current;
    setLoading(true);
    getTracks(libraryQuery(filter)).then(
      (res) => {
        if (seq !== latest.current) return; // an answer to an older filter state
        setRows(res.tracks);
        setTotal(res.total);
        setLoading(false);
      },
      () => {
        if (seq === latest.current) setLoading(false);
      },
    );
  }, [filter]);

  const patch = (p: Partial<LibraryFilter>) => setFilter((f) => ({ ...f, ...p }));

  return (
    <div>
      <PageHeader title="Library" subtitle={librarySubtitle(total, rows.length)} />

      <Card className="mb-4">
        <CardContent className="grid grid-cols-1 gap-4 pt-5 sm:grid-cols-[1fr_9rem_9rem]">
          <div className="flex flex-col gap-2">
            <Label htmlFor="library-search">Search</Label>
            <div className="relative">
              <Search className="pointer-events-none absolute left-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
              <Input
                id="library-search"
                className="pl-9"
                placeholder="title, artist, album…"
                value={filter.q}
                onChange={(e) => patch({ q: e.target.value })}
              />
            </div>
          </div>
          <div className="flex flex-col gap-2">
            <Label htmlFor="library-bpm-min">BPM min</Label>
            <Input
              id="library-bpm-min"
              type="number"
              inputMode="decimal"
              value={filter.bpmMin}
              onChange={(e) => patch({ bpmMin: e.target.value })}
            />
          </div>
          <div className="flex flex-col gap-2">
            <Label htmlFor="library-bpm-max">BPM max</Label>
            <Input
              id="library-bpm-max"
              type="number"
              inputMode="decimal"
              value={filter.bpmMax}
              onChange={(e) => patch({ bpmMax: e.target.value })}
            />
          </div>
        </CardContent>
      </Card>

      <TrackTable
        rows={rows}
        loading={loading}
        sort={filter.sort}
        dir={filter.dir}
        onSort={(column) => setFilter((f) => ({ ...f, ...nextSort(f, column) }))}
      />
    </div>
  );
}

function TrackTable({
  rows,
  loading,
  sort,
  dir,
  onSort,
}: {
  rows: TrackRow[];
  loading: boolean;
  sort: TrackSort;
  dir: "asc" | "desc";
  onSort: (column: TrackSort) => void;
}) {
  const scrollEl = useScrollElement();
  const bodyRef = useRef<HTMLTableSectionElement | null>(null);
  const [margin, setMargin] = useState(0);

  // Offset of the first row inside the scrolling main area.
  useLayoutEffect(() => {
    const body = bodyRef.current;
    if (!body || !scrollEl) return;
    const measure = () => {
      const top = body.getBoundingClientRect().top - scrollEl.getBoundingClientRect().top + scrollEl.scrollTop;
      setMargin((m) => (Math.abs(m - top) > 0.5 ? top : m));
    };
    measure();
    // Anything above the table (the banner, an error card) moves it: watch the main
    // area's children for size changes and for coming and going.
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    const watch = () => {
      ro?.disconnect();
      for (const child of Array.from(scrollEl.children)) ro?.observe(child);
      measure();
    };
    watch();
    const mo = typeof MutationObserver === "undefined" ? null : new MutationObserver(watch);
    mo?.observe(scrollEl, { childList: true });
    return () => {
      ro?.disconnect();
      mo?.disconnect();
    };
  }, [scrollEl]);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollEl,
    estimateSize: () => ROW_HEIGHT,
    overscan: 12,
    scrollMargin: margin,
    initialRect: { width: 1200, height: 900 },
  });

  const items = virtualizer.getVirtualItems();
  const padTop = items.length ? items[0].start - margin : 0;
  const padBottom = items.length ? virtualizer.getTotalSize() - (items[items.length - 1].end - margin) : 0;

  return (
    // Clipped without becoming a scroll container, so the header row sticks to the top of
    // the main area while the rows scroll.
    <Card className="overflow-clip">
      <table className="w-full table-fixed border-collapse text-sm" data-track-table>
        <colgroup>
          {LIBRARY_COLUMNS.map((c) => (
            <col key={c.title} style={{ width: c.width }} />
          ))}
        </colgroup>
        <thead>
          <tr className="text-left text-xs text-muted-foreground" data-track-head>
            {LIBRARY_COLUMNS.map((c) => {
              const sortable = c.sort !== undefined;
              const active = sortable && c.sort === sort;
              return (
                <th
                  key={c.title}
                  scope="col"
                  aria-sort={active ? (dir === "asc" ? "ascending" : "descending") : undefined}
                  className={cn(
                    // The line under the header is a shadow: a collapsed border would stay behind.
                    "sticky top-0 z-10 h-10 bg-card font-medium select-none whitespace-nowrap",
                    c.sort === "title" || c.sort === "artist" ? "px-3" : "px-2",
                    "shadow-[inset_0_-1px_0_var(--color-border)]",
                    c.numeric && "text-right",
                    sortable && "cursor-pointer hover:text-foreground",
                    active && "text-foreground",
                  )}
                  onClick={sortable ? () => onSort(c.sort as TrackSort) : undefined}
                >
                  {c.title}
                  {active ? (dir === "asc" ? " ↑" : " ↓") : ""}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody ref={bodyRef}>
          {loading && rows.length === 0 ? (
            <tr>
              <td colSpan={LIBRARY_COLUMNS.length} className="px-3 py-6 text-center text-muted-foreground">
                loading…
              </td>
            </tr>
          ) : null}
          {padTop > 0 ? (
            <tr aria-hidden style={{ height: padTop }}>
              <td colSpan={LIBRARY_COLUMNS.length} />
            </tr>
          ) : null}
          {items.map((item) => {
            const t = rows[item.index];
            return <TrackRowView key={t.id} track={t} />;
          })}
          {padBottom > 0 ? (
            <tr aria-hidden style={{ height: padBottom }}>
              <td colSpan={LIBRARY_COLUMNS.length} />
            </tr>
          ) : null}
        </tbody>
      </table>
    </Card>
  );
}
