import { Music } from "lucide-react";
import { memo, useState } from "react";
import { assetUrl } from "../api";
import { flagLabel, parseFlags } from "../lib/flags";
import { fmtDuration } from "../lib/format";
import type { TrackRow, TrackSort } from "../types";
import { FlagBadges } from "./FlagBadges";

/** Every row has this height, so the list can be virtualised without measuring. */
export const ROW_HEIGHT = 41;

export interface Column {
  title: string;
  sort?: TrackSort;
  numeric?: boolean;
  /** A fixed width in rem; Title, Artist and Flags are sized by `columnWidths`. */
  rem?: number;
}

// The numeric columns are as narrow as their header with the sort arrow and their widest
// value allow; Title and Artist share what the flags leave.
export const LIBRARY_COLUMNS: Column[] = [
  { title: "Title", sort: "title" },
  { title: "Artist", sort: "artist" },
  { title: "BPM", sort: "bpm", numeric: true, rem: 3.25 },
  { title: "Key", rem: 2.75 },
  { title: "★", sort: "rating", numeric: true, rem: 2.5 },
  { title: "Plays", sort: "play_count", numeric: true, rem: 3.5 },
  { title: "Dur", sort: "length_sec", numeric: true, rem: 3.25 },
  { title: "kbps", sort: "bitrate_kbps", numeric: true, rem: 3.25 },
  { title: "LUFS", sort: "integrated_lufs", numeric: true, rem: 3.5 },
  { title: "Flags" },
];

const REM = 16;
/** The Flags column never gets narrower than its header. */
export const FLAGS_MIN_PX = 4 * REM;
/** Horizontal padding of a flags cell (px-2 on both sides). */
export const FLAGS_CELL_PADDING = 16;
/** Room of the "+N" badge and the gap before it. */
export const FLAGS_MORE_PX = 4 + 24;

/**
 * Width in pixels the Flags column asks for: the widest badge of `rows` and, when some row
 * has more than one flag, room for the "+N" that sums up the rest. `badgeWidth` gives the
 * drawn width of a badge's label.
 */
export function flagsColumnNeed(rows: TrackRow[], badgeWidth: (label: string) => number): number {
  const words = new Set<string>();
  let several = false;
  for (const r of rows) {
    if (!r.quality_flags) continue;
    const flags = parseFlags(r.quality_flags);
    if (flags.length > 1) several = true;
    for (const w of flags) words.add(w);
  }
  if (words.size === 0) return FLAGS_MIN_PX;
  let widest = 0;
  for (const w of words) widest = Math.max(widest, badgeWidth(flagLabel(w)));
  return Math.max(FLAGS_MIN_PX, Math.ceil(widest + (several ? FLAGS_MORE_PX : 0) + FLAGS_CELL_PADDING));
}

/**
 * Pixel widths of the columns of a table `tableWidth` wide. The flags get what they ask
 * for, up to a share of what the fixed columns leave (the "+N" badge sums up what does not
 * fit); Title and Artist share the rest 3 : 2.
 */
export function columnWidths(tableWidth: number, flagsNeed: number): number[] {
  const fixed = LIBRARY_COLUMNS.reduce((sum, c) => sum + (c.rem ?? 0) * REM, 0);
  const free = Math.max(0, tableWidth - fixed);
  const flags = Math.max(FLAGS_MIN_PX, Math.min(flagsNeed, Math.max(5 * REM, free * 0.25)));
  const rest = Math.max(0, free - flags);
  const title = Math.round(rest * 0.6);
  return LIBRARY_COLUMNS.map((c) => {
    if (c.rem !== undefined) return c.rem * REM;
    if (c.title === "Title") return title;
    if (c.title === "Artist") return rest - title;
    return flags;
  });
}

export function Artwork({ path }: { path: string | null }) {
  const [failed, setFailed] = useState(false);
  if (!path || failed) {
    return (
      <span className="flex size-7 shrink-0 items-center justify-center rounded bg-muted text-muted-foreground" data-artwork="none">
        <Music className="size-3.5" aria-hidden />
      </span>
    );
  }
  return (
    <img
      src={assetUrl(path)}
      alt=""
      loading="lazy"
      decoding="async"
      className="size-7 shrink-0 rounded object-cover"
      data-artwork="image"
      onError={() => setFailed(true)}
    />
  );
}

const NUM = "px-1.5 text-right tabular-nums whitespace-nowrap";

export const TrackRowView = memo(function TrackRowView({ track: t }: { track: TrackRow }) {
  const flags = parseFlags(t.quality_flags);
  return (
    <tr className="border-b border-border/60 last:border-0 hover:bg-muted/40" style={{ height: ROW_HEIGHT }} data-track-id={t.id}>
      <td className="px-3">
        <div className="flex min-w-0 items-center gap-2.5">
          <Artwork key={t.artwork_path ?? ""} path={t.artwork_path} />
          {t.title ? (
            <span className="truncate" title={t.title}>
              {t.title}
            </span>
          ) : (
            <span className="truncate italic text-muted-foreground">untitled</span>
          )}
        </div>
      </td>
      <td className="truncate px-3 text-muted-foreground" title={t.artist ?? undefined}>
        {t.artist ?? ""}
      </td>
      <td className={NUM}>{t.bpm == null ? "—" : Math.round(t.bpm)}</td>
      <td className="truncate px-1.5">{t.key ?? ""}</td>
      <td className={NUM}>{t.rating ? t.rating : ""}</td>
      <td className={NUM}>{t.play_count ? t.play_count : ""}</td>
      <td className={NUM}>{fmtDuration(t.length_sec)}</td>
      <td className={NUM}>{t.bitrate_kbps ? t.bitrate_kbps : ""}</td>
      <td className={NUM}>{t.integrated_lufs == null ? "—" : t.integrated_lufs.toFixed(1)}</td>
      <td className="px-2">
        <FlagBadges flags={flags} />
      </td>
    </tr>
  );
});
