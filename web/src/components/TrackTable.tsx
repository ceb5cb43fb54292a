import { Music } from "lucide-react";
import { memo, useState } from "react";
import { assetUrl } from "../api";
import { parseFlags } from "../lib/flags";
import { fmtDuration } from "../lib/format";
import type { TrackRow, TrackSort } from "../types";
import { FlagBadges } from "./FlagBadges";

/** Every row has this height, so the list can be virtualised without measuring. */
export const ROW_HEIGHT = 41;

export interface Column {
  title: string;
  sort?: TrackSort;
  numeric?: boolean;
  width: string;
}

// The numeric columns are as narrow as their header and widest value allow (with the sort
// arrow), so that at the smallest window the flags column still holds a whole badge.
export const LIBRARY_COLUMNS: Column[] = [
  { title: "Title", sort: "title", width: "28%" },
  { title: "Artist", sort: "artist", width: "16%" },
  { title: "BPM", sort: "bpm", numeric: true, width: "4rem" },
  { title: "Key", width: "3.5rem" },
  { title: "★", sort: "rating", numeric: true, width: "2.75rem" },
  { title: "Plays", sort: "play_count", numeric: true, width: "3.75rem" },
  { title: "Dur", sort: "length_sec", numeric: true, width: "3.75rem" },
  { title: "kbps", sort: "bitrate_kbps", numeric: true, width: "3.75rem" },
  { title: "LUFS", sort: "integrated_lufs", numeric: true, width: "4rem" },
  { title: "Flags", width: "24%" },
];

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

const NUM = "px-2 text-right tabular-nums whitespace-nowrap";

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
      <td className="truncate px-2">{t.key ?? ""}</td>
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
