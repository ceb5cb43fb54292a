import { AlertTriangle, ChevronDown, ChevronRight, Cloud, FolderOpen, Play, Square, XCircle } from "lucide-react";
import { useRef, useState } from "react";
import { exportTracksAsPlaylist, getStats, getTracks, revealInFinder } from "../api";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle, SplitCardHeader } from "../components/Card";
import { Field, Select } from "../components/Field";
import { PageHeader } from "../components/Frame";
import { ProgressBar } from "../components/ProgressBar";
import { revealQuietly } from "../components/ShowInFinder";
import { flagLabel, sortedFlagCounts } from "../lib/flags";
import { fmtDuration, fmtRelative } from "../lib/format";
import {
  endLine,
  FAILED_QUERY,
  FLAG_QUERY_LIMIT,
  retryRequest,
  REVIEW_PLAYLIST_NAME,
  SCAN_LIMIT,
  scanFlagVariant,
  scanPercent,
  splitFailed,
} from "../lib/scans";
import { useAnswer } from "../lib/useAnswer";
import { scanStore, useStore } from "../stores";
import type { ScanOutcome } from "../stores/scanStore";
import type { StatsResponse, TrackRow } from "../types";

type Scope = "unanalyzed" | "all";


export function ScansPage() {
  const scan = useStore(scanStore);
  const [stats, setStats] = useState<StatsResponse | null>(null);
  const [scope, setScope] = useState<Scope>("unanalyzed");
  const [errored, setErrored] = useState<TrackRow[]>([]);

  // On opening, and whenever the store's finish time changes (a run ended, or a new one started).
  useAnswer(getStats, setStats, [scan.finishedAt]);
  useAnswer(() => getTracks({ ...FAILED_QUERY }), (r) => setErrored(r.tracks), [scan.finishedAt]);

  const { failed, streamed } = splitFailed(errored);
  const start = () => {
    scanStore.start({ scope, limit: SCAN_LIMIT }).catch(() => {});
  };
  const retry = () => {
    scanStore.start(retryRequest(failed)).catch(() => {});
  };
  const exportFailed = async () => {
    try {
      const r = await exportTracksAsPlaylist(
        REVIEW_PLAYLIST_NAME,
        failed.map((t) => t.id),
      );
      await revealInFinder(r.out_path);
    } catch {
      // the page shows nothing for a failed export
    }
  };

  const pct = scanPercent(scan.ok, scan.errors, scan.total);
  const showProgress = scan.scanning || scan.total > 0;
  const counts = stats?.counts;

  return (
    <div className="flex flex-col gap-4">
      <PageHeader
        title="Scans"
        subtitle={
          <>
            Analyze tracks for loudness (LUFS), true peak, codec, and quality issues. Last run:{" "}
            {fmtRelative(stats?.last_analyze_at)}.
          </>
        }
      />

      <Card data-run-card>
        <CardHeader>
          <CardTitle>Run analysis</CardTitle>
          <CardDescription>
            {[
              "Each track takes ~1–3 seconds. Workers run in parallel.",
              counts ? `${counts.analyzed.toLocaleString()} / ${counts.tracks.toLocaleString()} analyzed.` : null,
              "You can leave this page — the scan keeps running and progress shows in the sidebar.",
            ]
              .filter(Boolean)
              .join(" ")}
          </CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <div className="flex flex-wrap items-end gap-3">
            <Field id="scan-scope" label="Scope" className="w-64">
              <Select
                id="scan-scope"
                value={scope}
                disabled={scan.scanning}
                onChange={(e) => setScope(e.target.value as Scope)}
              >
                <option value="unanalyzed">Unanalyzed only</option>
                <option value="all">All tracks (re-scan)</option>
              </Select>
            </Field>
            {scan.scanning ? (
              <Button variant="destructive" onClick={() => scanStore.cancel()}>
                <Square aria-hidden />
                Cancel
              </Button>
            ) : (
              <Button onClick={start}>
                <Play aria-hidden />
                Scan everything
              </Button>
            )}
          </div>
          {showProgress ? (
            <div className="flex flex-col gap-2" data-scan-progress>
              <div className="flex justify-between text-sm">
                <span className="tabular-nums" data-scan-counts>
                  {scan.ok + scan.errors} / {scan.total} ({pct}%)
                </span>
                <span className="tabular-nums text-muted-foreground">{scan.errors} errors</span>
              </div>
              <ProgressBar percent={pct} />
              {scan.lastLine != null ? (
                <div className="truncate font-mono text-xs text-muted-foreground" title={scan.lastLine} data-last-line>
                  {scan.lastLine}
                </div>
              ) : null}
              {!scan.scanning && scan.outcome != null ? <RunEnd {...scan} outcome={scan.outcome} /> : null}
            </div>
          ) : null}
        </CardContent>
      </Card>

      {failed.length > 0 ? (
        <Card data-errored-card>
          <SplitCardHeader
            aside={
              <div className="flex shrink-0 gap-2">
                <Button
                  variant="outline"
                  size="sm"
                  title="Write a Rekordbox XML playlist with these tracks so you can review them in RB"
                  onClick={exportFailed}
                >
                  <FolderOpen aria-hidden />
                  Export as playlist
                </Button>
                <Button
                  variant="outline"
                  size="sm"
                  title="Re-run analysis on just these errored tracks (fast)"
                  disabled={scan.scanning}
                  onClick={retry}
                >
                  Retry these
                </Button>
              </div>
            }
          >
            <CardTitle className="flex items-center gap-2">
              <XCircle className="size-4 text-red-400" aria-hidden />
              Errored tracks ({failed.length})
            </CardTitle>
            <CardDescription>
              These tracks couldn't be analyzed. Usually means a broken file (corrupt MP3 header, 0-byte file,
              unsupported codec). Permission denials would fail instantly, not time out — so a "ffprobe hung" here
              points at a bad file, not at macOS blocking access.
            </CardDescription>
          </SplitCardHeader>
          <CardContent>
            <ul className="flex max-h-80 flex-col gap-2 overflow-y-auto">
              {failed.map((t) => (
                <li key={t.id} className="flex items-center justify-between gap-3" data-failed-id={t.id}>
                  <div className="min-w-0">
                    <Title title={t.title} />
                    <div className="truncate text-xs text-muted-foreground" title={t.path ?? undefined}>
                      {t.path}
                    </div>
                    <div className="truncate text-xs text-red-400" title={t.analysis_error ?? undefined}>
                      {t.analysis_error}
                    </div>
                  </div>
                  {t.path ? (
                    <Button variant="outline" size="sm" onClick={() => revealQuietly(t.path!)}>
                      <FolderOpen aria-hidden />
                      Show
                    </Button>
                  ) : null}
                </li>
              ))}
            </ul>
          </CardContent>
        </Card>
      ) : null}

      {streamed.length > 0 ? (
        <Card data-streamed-card>
          <CardHeader>
            <CardTitle icon={Cloud} className="text-muted-foreground">Streamed tracks ({streamed.length})</CardTitle>
            <CardDescription>
              Rekordbox plays these via Apple Music or another streaming service — there's no local audio file, so
              quality / loudness analysis doesn't apply. Nothing to fix; they'll always live here.
            </CardDescription>
          </CardHeader>
          <CardContent>
            <ul className="flex max-h-60 flex-col gap-2 overflow-y-auto">
              {streamed.map((t) => (
                <li key={t.id} className="flex items-center justify-between gap-3" data-streamed-id={t.id}>
                  <div className="min-w-0">
                    <Title title={t.title} />
                    <div className="truncate font-mono text-xs text-muted-foreground" title={t.path ?? undefined}>
                      {t.path}
                    </div>
                  </div>
                  <Badge variant="muted">stream</Badge>
                </li>
              ))}
            </ul>
          </CardContent>
        </Card>
      ) : null}

      <div className="grid gap-4 md:grid-cols-2">
        <QualityFlagsCard stats={stats} />
        <LufsCard stats={stats} />
      </div>
    </div>
  );
}

/** Green "Done" only for a run that went through; a cancelled or failed run in muted text. */
function RunEnd({ outcome, ok, errors, total }: { outcome: ScanOutcome; ok: number; errors: number; total: number }) {
  const { text, finished } = endLine(outcome, ok, errors, total);
  return finished ? (
    <div className="text-sm text-emerald-400" data-scan-done>
      {text}
    </div>
  ) : (
    <div className="text-sm text-muted-foreground" data-scan-stopped={outcome}>
      {text}
    </div>
  );
}

function Title({ title }: { title: string | null }) {
  return title ? (
    <div className="truncate text-sm" title={title}>
      {title}
    </div>
  ) : (
    <div className="truncate text-sm italic text-muted-foreground">untitled</div>
  );
}

function QualityFlagsCard({ stats }: { stats: StatsResponse | null }) {
  const [open, setOpen] = useState<string | null>(null);
  const [tracks, setTracks] = useState<TrackRow[] | null>(null);
  const asked = useRef(0);
  const flags = stats ? sortedFlagCounts(stats.flag_counts) : [];

  const toggle = (word: string) => {
    const seq = ++asked.current;
    if (open === word) {
      setOpen(null);
      setTracks(null);
      return;
    }
    setOpen(word);
    setTracks(null);
    getTracks({ flag: word, limit: FLAG_QUERY_LIMIT }).then(
      (r) => seq === asked.current && setTracks(r.tracks),
      () => {},
    );
  };

  return (
    <Card data-flags-card>
      <CardHeader>
        <CardTitle icon={AlertTriangle}>Quality flags</CardTitle>
        <CardDescription>Across all analyzed tracks. Click any flag to see the tracks affected.</CardDescription>
      </CardHeader>
      <CardContent>
        {stats && flags.length === 0 ? (
          <p className="text-sm text-muted-foreground">Nothing flagged yet.</p>
        ) : (
          <ul className="flex flex-col gap-1">
            {flags.map(([word, n]) => (
              <li key={word} data-flag-row={word}>
                <button
                  type="button"
                  className="flex w-full cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-accent"
                  aria-expanded={open === word}
                  onClick={() => toggle(word)}
                >
                  {open === word ? (
                    <ChevronDown className="size-4 shrink-0" aria-hidden />
                  ) : (
                    <ChevronRight className="size-4 shrink-0" aria-hidden />
                  )}
                  <Badge variant={scanFlagVariant(word)}>{flagLabel(word)}</Badge>
                  <span className="ml-auto font-mono text-sm tabular-nums">{n}</span>
                </button>
                {open === word ? <FlagTracks tracks={tracks} /> : null}
              </li>
            ))}
          </ul>
        )}
      </CardContent>
    </Card>
  );
}

function FlagTracks({ tracks }: { tracks: TrackRow[] | null }) {
  let body;
  if (tracks == null) body = <p className="px-2 py-1 text-xs text-muted-foreground">loading…</p>;
  else if (tracks.length === 0) body = <p className="px-2 py-1 text-xs text-muted-foreground">No tracks match this flag.</p>;
  else
    body = (
      <ul className="flex flex-col">
        {tracks.map((t) => (
          <li key={t.id} className="flex items-center justify-between gap-3 px-2 py-1 text-xs" data-flag-track={t.id}>
            <span className="min-w-0 truncate">
              {t.title ? t.title : <span className="italic text-muted-foreground">untitled</span>}
              {t.artist ? <span className="text-muted-foreground"> · {t.artist}</span> : null}
            </span>
            <span className="flex shrink-0 items-center gap-3 font-mono tabular-nums text-muted-foreground">
              {t.integrated_lufs != null ? <span>{t.integrated_lufs.toFixed(1)} LUFS</span> : null}
              {t.bitrate_kbps ? <span>{t.bitrate_kbps} kbps</span> : null}
              {t.length_sec ? <span>{fmtDuration(t.length_sec)}</span> : null}
              {t.path ? (
                <Button variant="ghost" size="sm" className="h-6 px-1.5" title="Show in Finder" onClick={() => revealQuietly(t.path!)}>
                  <FolderOpen aria-hidden />
                </Button>
              ) : null}
            </span>
          </li>
        ))}
      </ul>
    );
  return <div className="ml-6 max-h-72 overflow-y-auto border-l border-border pl-2" data-flag-tracks>{body}</div>;
}

function LufsCard({ stats }: { stats: StatsResponse | null }) {
  const hist = stats?.lufs_hist ?? [];
  const max = Math.max(1, ...hist.map((b) => b.n));
  return (
    <Card data-lufs-card>
      <CardHeader>
        <CardTitle>LUFS distribution</CardTitle>
        <CardDescription>Club-ready tracks typically sit at −9 to −14 LUFS.</CardDescription>
      </CardHeader>
      <CardContent>
        {hist.length > 0 ? (
          <ul className="flex flex-col gap-1">
            {hist.map((b) => (
              <li key={b.bucket} className="flex items-center gap-2 text-xs" data-lufs-bucket={b.bucket}>
                <span className="w-16 shrink-0 text-right font-mono tabular-nums text-muted-foreground">{b.bucket} LUFS</span>
                <span className="h-3 flex-1">
                  <span className="block h-full rounded-sm bg-blue-500/60" style={{ width: `${(b.n / max) * 100}%` }} />
                </span>
                <span className="w-10 shrink-0 text-right font-mono tabular-nums">{b.n}</span>
              </li>
            ))}
          </ul>
        ) : (
          <p className="text-sm text-muted-foreground">No data yet.</p>
        )}
      </CardContent>
    </Card>
  );
}
