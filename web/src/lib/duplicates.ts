// Rules of the Duplicates page that do not need the page.
import type { BadgeVariant } from "../components/Badge";
import type { AffectedPlaylist, ClusterRow, MemberRow, SwapPlanPreview } from "../types";
import { percentOf } from "./format";

export const STALE_IMPORT_MIN = 30;
export const BITRATE_DISAGREEMENT_KBPS = 8;
export const PLAYLISTS_PER_MEMBER = 3;
export const PLAN_ITEMS_SHOWN = 8;
export const EMPTY_PLAN: SwapPlanPreview = { items: [], total_swaps: 0, trash_count: 0 };

export interface ConfidenceBand {
  label: "near-identical" | "likely dup" | "possible";
  variant: BadgeVariant;
}

export function confidenceBand(confidence: number): ConfidenceBand {
  if (confidence > 0.95) return { label: "near-identical", variant: "danger" };
  if (confidence > 0.85) return { label: "likely dup", variant: "warn" };
  return { label: "possible", variant: "muted" };
}

/** Whole minutes since the import, rounded; null when no import time is stored or it does not parse. */
export function minutesSince(lastSyncAt: string | null | undefined, now: number, parse: (t: string) => number): number | null {
  if (!lastSyncAt) return null;
  const t = parse(lastSyncAt);
  if (Number.isNaN(t)) return null;
  return Math.round((now - t) / 60000);
}

/** The import warning's first sentence, or null when no warning is due. */
export function staleImportText(minutes: number | null): string | null {
  if (minutes == null) return "You haven't synced from Rekordbox in this session.";
  if (minutes > STALE_IMPORT_MIN) return `Last synced ${minutes} min ago.`;
  return null;
}

const known = (n: number | null | undefined): n is number => n != null && n !== 0;

export interface BitrateCell {
  /** The figure shown, or null for "—" (analysed) / the faded "?" (never analysed). */
  value: number | null;
  analyzed: boolean;
  tooltip: string;
}

// File types that hold lossless audio only. An .m4a may hold ALAC or AAC: its bit rate tells.
const LOSSLESS_EXTENSIONS = new Set(["flac", "wav", "wave", "aif", "aiff", "aifc", "alac", "ape", "wv", "dsf", "dff"]);
// Above this no lossy codec of a DJ library goes (MP3 stops at 320, AAC and Vorbis near 500).
const LOSSY_MAX_KBPS = 512;

/** Whether a member's file is lossless, from its file type or a bit rate no lossy codec reaches. */
export function isLossless(m: Pick<MemberRow, "bitrate_kbps" | "actual_bitrate_kbps" | "path">): boolean {
  const name = m.path?.split("/").pop() ?? "";
  const dot = name.lastIndexOf(".");
  if (dot > 0 && LOSSLESS_EXTENSIONS.has(name.slice(dot + 1).toLowerCase())) return true;
  return (m.actual_bitrate_kbps ?? 0) > LOSSY_MAX_KBPS || (m.bitrate_kbps ?? 0) > LOSSY_MAX_KBPS;
}

export function bitrateCell(
  m: Pick<MemberRow, "bitrate_kbps" | "actual_bitrate_kbps" | "analyzed_at"> & Partial<Pick<MemberRow, "path">>,
): BitrateCell {
  const actual = m.actual_bitrate_kbps;
  const stored = m.bitrate_kbps;
  const analyzed = m.analyzed_at != null;
  const value = known(actual) ? actual : known(stored) ? stored : null;
  // A lossless file's bit rate follows the music, so a gap between the two figures says
  // nothing about VBR encoding there.
  const lossless = isLossless({ actual_bitrate_kbps: actual, bitrate_kbps: stored, path: m.path ?? null });
  let tooltip: string;
  if (!analyzed) {
    tooltip = lossless
      ? "Not yet analyzed — run a Scan to get an accurate bitrate."
      : "Not yet analyzed — run a Scan to get an accurate bitrate (especially for VBR files Rekordbox stores as 0).";
  } else if (known(actual) && known(stored) && Math.abs(actual - stored) >= BITRATE_DISAGREEMENT_KBPS) {
    tooltip = `Analyzer measured ${actual} kbps (avg); Rekordbox stored ${stored}.${lossless ? "" : " Probably VBR."}`;
  } else if (known(actual)) {
    tooltip = `${actual} kbps (from audio analysis)`;
  } else {
    tooltip = `${stored ?? 0} kbps (from Rekordbox)`;
  }
  return { value, analyzed, tooltip };
}

/** "5.2 MB"; blank when unknown or 0. */
export function sizeText(bytes: number | null | undefined): string {
  return known(bytes) ? `${(bytes / 1048576).toFixed(1)} MB` : "";
}

export const isKeeper = (m: MemberRow) => m.is_keeper === 1;

/** What the "Keep" cell of a member shows. */
export function keepMark(m: MemberRow, cluster: ClusterRow): "keeper" | "none" | "pick" {
  if (isKeeper(m)) return "keeper";
  return cluster.ignored ? "none" : "pick";
}

/**
 * Whether a cluster's copies are swapped for its keeper: only when the effective keeper is one
 * of its members, as the swap plan decides. A cluster whose keeper left the library at a
 * re-sync has no crown and no losers until the DJ picks a keeper among its copies.
 */
export const takesPart = (c: ClusterRow) => c.members.some(isKeeper);

/** Identifiers of every member that is not the keeper, cluster by cluster, in the order received. */
export function loserIds(clusters: ClusterRow[]): string[] {
  const ids: string[] = [];
  for (const c of clusters) if (takesPart(c)) for (const m of c.members) if (!isKeeper(m)) ids.push(m.track_id);
  return ids;
}

/** The playlists listed beside a member: none in a cluster that is not swapped. */
export function memberPlaylists(
  c: ClusterRow,
  m: MemberRow,
  map: Map<string, AffectedPlaylist[]>,
): AffectedPlaylist[] | undefined {
  return takesPart(c) ? map.get(m.track_id) : undefined;
}

/** The answer of `affected_playlists` grouped by track, each track's list in the order received. */
export function groupByTrack(rows: AffectedPlaylist[]): Map<string, AffectedPlaylist[]> {
  const map = new Map<string, AffectedPlaylist[]>();
  for (const r of rows) {
    const list = map.get(r.track_id);
    if (list) list.push(r);
    else map.set(r.track_id, [r]);
  }
  return map;
}

/** Number of distinct playlists in the map, or in the lists of the tracks `only` when given. */
export function distinctPlaylists(map: Map<string, AffectedPlaylist[]>, only?: string[]): number {
  const ids = new Set<string>();
  const lists = only ? only.map((t) => map.get(t) ?? []) : map.values();
  for (const list of lists) for (const p of list) ids.add(p.playlist_id);
  return ids.size;
}

export interface PlaylistsCell {
  kind: "blank" | "dash" | "list";
  shown: string[];
  more: number;
}

export function playlistsCell(list: AffectedPlaylist[] | undefined, keeper: boolean): PlaylistsCell {
  if (!list || list.length === 0) return { kind: keeper ? "blank" : "dash", shown: [], more: 0 };
  return {
    kind: "list",
    shown: list.slice(0, PLAYLISTS_PER_MEMBER).map((p) => p.playlist_name),
    more: Math.max(0, list.length - PLAYLISTS_PER_MEMBER),
  };
}

export function stageLabel(stage: string | null): string {
  if (stage === "fingerprint") return "Fingerprinting";
  if (stage === "metadata") return "Bucketing by metadata";
  return "Working";
}

export const dupPercent = percentOf;

/** "3 swaps / 12 tracks" */
export function swapLine(swapped: number, original: number): string {
  return `${swapped} ${swapped === 1 ? "swap" : "swaps"} / ${original} tracks`;
}

/** The cleanup-plan card's description. */
export function planDescription(p: SwapPlanPreview): { lead: string; tail: string } | null {
  if (!(p.trash_count > 0)) return null;
  const lead =
    p.total_swaps > 0
      ? `Cleans ${p.items.length} Rekordbox playlists by replacing ${p.total_swaps} duplicate references with their keepers, `
      : "No playlists reference any of your duplicates — ";
  return { lead: lead + `then collects all ${p.trash_count} losing tracks into a `, tail: " playlist so you can select-all-and-delete them in Rekordbox." };
}

/**
 * The new clusters, with each one that equals its previous answer replaced by that previous
 * object, so a reload after one change draws only the cards that changed.
 */
export function keepUnchanged(prev: ClusterRow[] | null, next: ClusterRow[]): ClusterRow[] {
  if (!prev || prev.length === 0) return next;
  const old = new Map<string, { row: ClusterRow; text: string }>();
  for (const c of prev) old.set(c.cluster_id, { row: c, text: JSON.stringify(c) });
  return next.map((c) => {
    const o = old.get(c.cluster_id);
    return o && o.text === JSON.stringify(c) ? o.row : c;
  });
}

/** The playlist names of a cluster's members, as one text. */
export function clusterPlaylistsSig(c: ClusterRow, map: Map<string, AffectedPlaylist[]>): string {
  return JSON.stringify(c.members.map((m) => (memberPlaylists(c, m, map) ?? []).map((p) => p.playlist_name)));
}
