import { useVirtualizer } from "@tanstack/react-virtual";
import { Search } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { getTracks } from "../api";
import { Badge } from "../components/Badge";
import { Card, CardContent } from "../components/Card";
import { Input, Label } from "../components/Field";
import { PageHeader, usePinLayer, useScrollElement } from "../components/Frame";
import {
  columnWidths,
  flagsColumnNeed,
  FLAGS_MIN_PX,
  LIBRARY_COLUMNS,
  ROW_HEIGHT,
  TrackRowView,
} from "../components/TrackTable";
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

/** Height of the column header row (h-10). */
const HEAD_HEIGHT = 40;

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
  const pinLayer = usePinLayer();
  const bodyRef = useRef<HTMLTableSectionElement | null>(null);
  const slotRef = useRef<HTMLDivElement | null>(null);
  const cardRef = useRef<HTMLDivElement | null>(null);
  const probeRef = useRef<HTMLDivElement | null>(null);
  const [margin, setMargin] = useState(0);
  const [tableWidth, setTableWidth] = useState(0);
  const [flagsNeed, setFlagsNeed] = useState(FLAGS_MIN_PX);
  const [fontsLoaded, setFontsLoaded] = useState(0);
  const [pin, setPin] = useState<{ left: number; width: number } | null>(null);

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

  // The header row leaves the scrolled content once the table's top has gone above the
  // top of the main area, and stays pinned there until the last row has scrolled by. A
  // sticky row inside the very tall table stops being painted far down the list.
  useLayoutEffect(() => {
    const slot = slotRef.current;
    const card = cardRef.current;
    if (!slot || !card || !scrollEl) return;
    const update = () => {
      const s = slot.getBoundingClientRect();
      const m = scrollEl.getBoundingClientRect();
      setTableWidth((w) => (Math.abs(w - s.width) > 0.5 ? s.width : w));
      const stuck = pinLayer != null && s.top < m.top && card.getBoundingClientRect().bottom > m.top + HEAD_HEIGHT;
      const layer = pinLayer?.getBoundingClientRect();
      const next = stuck && layer ? { left: Math.round(s.left - layer.left), width: s.width } : null;
      setPin((p) => (p?.left === next?.left && p?.width === next?.width ? p : next));
    };
    setTableWidth(slot.clientWidth);
    update();
    scrollEl.addEventListener("scroll", update, { passive: true });
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    ro?.observe(slot);
    return () => {
      scrollEl.removeEventListener("scroll", update);
      ro?.disconnect();
    };
  }, [scrollEl, pinLayer]);

  // The flags column is as wide as the widest badge of these rows asks (the web font
  // changes the badges' widths once it has loaded).
  useEffect(() => {
    let live = true;
    document.fonts?.ready.then(() => live && setFontsLoaded((n) => n + 1));
    return () => {
      live = false;
    };
  }, []);
  useLayoutEffect(() => {
    const probe = probeRef.current?.querySelector("[data-flag-probe]") ?? null;
    const badgeWidth = (label: string) => {
      if (probe) {
        probe.textContent = label;
        const w = probe.getBoundingClientRect().width;
        if (w > 0) return w;
      }
      return label.length * 6 + 12; // no layout to measure with
    };
    setFlagsNeed(flagsColumnNeed(rows, badgeWidth));
  }, [rows, fontsLoaded]);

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
  const widths = columnWidths(tableWidth, flagsNeed);
  const cols = (
    <colgroup>
      {LIBRARY_COLUMNS.map((c, i) => (
        <col key={c.title} style={{ width: widths[i] }} />
      ))}
    </colgroup>
  );

  const head = (
    <table className="w-full table-fixed border-collapse text-sm" style={pin ? { width: pin.width } : undefined}>
      {cols}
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
                  "h-10 bg-card font-medium select-none whitespace-nowrap",
                  c.sort === "title" || c.sort === "artist" ? "px-3" : c.numeric || c.rem ? "px-1.5" : "px-2",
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
    </table>
  );

  return (
    <Card className="overflow-clip" ref={cardRef}>
      {/* Where the header row sits while the top of the table is in view; while pinned it
          is drawn in the main area's pin layer and this keeps its place. */}
      <div ref={slotRef} style={{ height: HEAD_HEIGHT }} data-track-head-slot>
        {pin == null ? head : null}
      </div>
      {pin != null && pinLayer != null
        ? createPortal(
            <div className="pointer-events-auto absolute top-0" style={{ left: pin.left, width: pin.width }} data-pinned-head>
              {head}
            </div>,
            pinLayer,
          )
        : null}
      <div ref={probeRef} className="relative h-0 overflow-hidden" aria-hidden>
        <Badge className="invisible absolute left-0 top-0" data-flag-probe />
      </div>
      <table className="w-full table-fixed border-collapse text-sm" data-track-table>
        {cols}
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
