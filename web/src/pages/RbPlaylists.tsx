import { ArrowDown, ArrowUp, Copy, Folder, Gauge, Scissors, Zap, type LucideIcon } from "lucide-react";
import { useMemo, useState } from "react";
import { listRekordboxPlaylists } from "../api";
import { Badge, type BadgeVariant } from "../components/Badge";
import { Card, CardContent } from "../components/Card";
import { Field, Input } from "../components/Field";
import { PageHeader } from "../components/Frame";
import { cn } from "../lib/cn";
import { RB_INITIAL_SORT, rbNextSort, rbTotals, rbVisibleRows, type RbSort, type RbSortField } from "../lib/rbPlaylists";
import { useAnswer } from "../lib/useAnswer";
import type { RbPlaylistRow } from "../types";

const COLUMNS: Array<{ title: string; field: RbSortField; numeric?: boolean }> = [
  { title: "Playlist", field: "name" },
  { title: "Tracks", field: "track_count", numeric: true },
  { title: "Duplicates", field: "duplicate_loser_count", numeric: true },
  { title: "Low-bitrate", field: "low_bitrate_count", numeric: true },
  { title: "Clipping", field: "clipping_count", numeric: true },
  { title: "Truncated", field: "truncated_count", numeric: true },
];

const BADGE_OF: Partial<Record<RbSortField, BadgeVariant>> = {
  duplicate_loser_count: "warn",
  low_bitrate_count: "warn",
  clipping_count: "danger",
  truncated_count: "danger",
};

const SUMMARY: Array<{ label: string; field: keyof ReturnType<typeof rbTotals>; icon: LucideIcon }> = [
  { label: "Duplicate refs (across playlists)", field: "duplicate_loser_count", icon: Copy },
  { label: "Low-bitrate refs", field: "low_bitrate_count", icon: Gauge },
  { label: "Clipping refs", field: "clipping_count", icon: Zap },
  { label: "Truncated refs", field: "truncated_count", icon: Scissors },
];

export function RbPlaylistsPage() {
  const [rows, setRows] = useState<RbPlaylistRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<RbSort>(RB_INITIAL_SORT);
  const [hideEmpty, setHideEmpty] = useState(true);

  useAnswer(
    listRekordboxPlaylists,
    (r) => {
      setRows(r.playlists);
      setLoading(false);
    },
    [],
    () => setLoading(false),
  );

  const totals = useMemo(() => rbTotals(rows), [rows]);
  const shown = useMemo(() => rbVisibleRows(rows, search, hideEmpty, sort), [rows, search, hideEmpty, sort]);

  return (
    <div>
      <PageHeader
        title="Rekordbox Playlists"
        subtitle={`${rows.length} playlists from your library. Counts show issues found inside each.`}
      />

      <div className="mb-4 grid grid-cols-2 gap-4 lg:grid-cols-4">
        {SUMMARY.map(({ label, field, icon: Icon }) => (
          // The label may take two lines in a narrow window: the figures stay on one line.
          <Card key={field} className="flex flex-col p-4" data-summary={field}>
            <div className="flex items-center gap-2 text-xs text-muted-foreground">
              <Icon className="size-4 shrink-0" aria-hidden />
              {label}
            </div>
            <div className="mt-auto pt-2 text-lg" data-summary-value>
              {totals[field] > 0 ? (
                <Badge variant={BADGE_OF[field]} className="text-sm">
                  {totals[field]}
                </Badge>
              ) : (
                <span className="text-muted-foreground">0</span>
              )}
            </div>
          </Card>
        ))}
      </div>

      <Card className="mb-4">
        <CardContent className="flex flex-wrap items-end gap-4 pt-5">
          <Field id="rb-search" label="Search" className="min-w-64 flex-1">
            <Input id="rb-search" placeholder="playlist name…" value={search} onChange={(e) => setSearch(e.target.value)} />
          </Field>
          <label className="flex h-9 items-center gap-2 text-sm">
            <input type="checkbox" checked={hideEmpty} onChange={(e) => setHideEmpty(e.target.checked)} />
            hide empty
          </label>
        </CardContent>
      </Card>

      <Card className="overflow-hidden">
        <table className="w-full text-sm" data-rb-table>
          <thead className="border-b border-border text-xs text-muted-foreground">
            <tr>
              {COLUMNS.map((c) => (
                <th
                  key={c.field}
                  className={cn("h-9 cursor-pointer select-none px-3 font-medium", c.numeric ? "text-right" : "text-left")}
                  onClick={() => setSort((s) => rbNextSort(s, c.field))}
                  aria-sort={sort.field === c.field ? (sort.dir === "asc" ? "ascending" : "descending") : undefined}
                >
                  <span className={cn("inline-flex items-center gap-1", c.numeric && "flex-row-reverse")}>
                    {c.title}
                    {sort.field === c.field ? (
                      sort.dir === "asc" ? (
                        <ArrowUp className="size-3" aria-hidden />
                      ) : (
                        <ArrowDown className="size-3" aria-hidden />
                      )
                    ) : null}
                  </span>
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {loading ? (
              <tr>
                <td colSpan={COLUMNS.length} className="px-3 py-3 text-muted-foreground">
                  loading…
                </td>
              </tr>
            ) : (
              shown.map((r) => <PlaylistRow key={r.id} row={r} />)
            )}
          </tbody>
        </table>
      </Card>
    </div>
  );
}

function PlaylistRow({ row }: { row: RbPlaylistRow }) {
  const count = (field: RbSortField) => {
    const n = row[field] as number;
    return n > 0 ? <Badge variant={BADGE_OF[field]}>{n}</Badge> : null;
  };
  return (
    <tr className="h-9 border-b border-border/60 last:border-0 hover:bg-muted/40" data-playlist-id={row.id}>
      <td className="px-3">
        {row.is_folder ? (
          <span className="flex items-center gap-2 text-muted-foreground">
            <Folder className="size-4 shrink-0" aria-hidden />
            {row.name}
          </span>
        ) : (
          row.name
        )}
      </td>
      <td className="px-3 text-right tabular-nums">{row.track_count > 0 ? row.track_count : ""}</td>
      <td className="px-3 text-right">{count("duplicate_loser_count")}</td>
      <td className="px-3 text-right">{count("low_bitrate_count")}</td>
      <td className="px-3 text-right">{count("clipping_count")}</td>
      <td className="px-3 text-right">{count("truncated_count")}</td>
    </tr>
  );
}
