import { Play, RefreshCw, Square, Zap } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  affectedPlaylists,
  clearClusterKeeper,
  errorText,
  exportSwapPlan,
  getDuplicates,
  getStats,
  previewSwapPlan,
  setClusterIgnored,
  setClusterKeeper,
  syncRekordbox,
} from "../api";
import { Button } from "../components/Button";
import { Card, CardContent } from "../components/Card";
import { ErrorCard } from "../components/ErrorNotice";
import { PageHeader } from "../components/Frame";
import { ProgressBar } from "../components/ProgressBar";
import { revealQuietly } from "../components/ShowInFinder";
import { cn } from "../lib/cn";
import {
  clusterPlaylistsSig,
  distinctPlaylists,
  dupPercent,
  EMPTY_PLAN,
  groupByTrack,
  keepUnchanged,
  loserIds,
  minutesSince,
  stageLabel,
  staleImportText,
} from "../lib/duplicates";
import { parseTime } from "../lib/format";
import { useAnswer } from "../lib/useAnswer";
import { dupStore, rekordboxStore, useStore } from "../stores";
import type { AffectedPlaylist, ClusterRow, StatsResponse, SwapPlanPreview } from "../types";
import { CleanupPlanCard } from "./duplicates/CleanupPlanCard";
import { ClusterCard, type ClusterActions } from "./duplicates/ClusterCard";
import { useGrowingCount } from "./duplicates/useGrowingCount";

export function DuplicatesPage() {
  const dup = useStore(dupStore);
  const rekordbox = useStore(rekordboxStore);
  const [clusters, setClusters] = useState<ClusterRow[] | null>(null);
  const [playlists, setPlaylists] = useState<Map<string, AffectedPlaylist[]>>(() => new Map());
  const [plan, setPlan] = useState<SwapPlanPreview | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exportedPath, setExportedPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [stats, setStats] = useState<StatsResponse | null>(null);
  const [syncing, setSyncing] = useState(false);
  const live = useRef(true);
  const reloads = useRef(0);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Clusters, the playlists that use each losing copy, then the plan. A failed step keeps
  // what the page showed; a failed preview counts as an empty plan.
  const reload = useCallback(async () => {
    const seq = ++reloads.current;
    const current = () => live.current && seq === reloads.current;
    let got: ClusterRow[];
    try {
      got = (await getDuplicates()).clusters;
    } catch {
      return;
    }
    if (!current()) return;
    setClusters((prev) => keepUnchanged(prev, got));
    const ids = loserIds(got);
    if (ids.length > 0) {
      try {
        const rows = await affectedPlaylists(ids);
        if (!current()) return;
        setPlaylists(groupByTrack(rows));
      } catch {
        if (!current()) return;
      }
    } else {
      setPlaylists(new Map());
    }
    let preview: SwapPlanPreview;
    try {
      preview = await previewSwapPlan();
    } catch {
      preview = EMPTY_PLAN;
    }
    if (current()) setPlan(preview);
  }, []);

  // On opening, and whenever a scan ends.
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current && dup.finishedAt == null) return;
    opened.current = true;
    void reload();
  }, [dup.finishedAt, reload]);

  // On opening, when the scan's finish time changes and when an import starts or ends.
  useAnswer(getStats, setStats, [dup.finishedAt, syncing]);

  const startScan = (mode: "fast" | "deep") => {
    setError(null);
    void dupStore.start(mode);
  };

  const sync = async () => {
    setSyncing(true);
    setError(null);
    try {
      await syncRekordbox();
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setSyncing(false);
    }
  };

  const doExport = async () => {
    setError(null);
    setExportedPath(null);
    setExporting(true);
    try {
      const r = await exportSwapPlan();
      if (live.current) setExportedPath(r.out_path);
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setExporting(false);
    }
  };

  const actions: ClusterActions = useMemo(
    () => ({
      pick: (clusterId, trackId) => {
        setClusterKeeper(clusterId, trackId).then(reload, () => {});
      },
      reset: (clusterId) => {
        clearClusterKeeper(clusterId).then(reload, () => {});
      },
      setIgnored: (clusterId, ignored) => {
        setClusterIgnored(clusterId, ignored).then(reload, () => {});
      },
    }),
    [reload],
  );

  const minutes = stats ? minutesSince(stats.last_sync_at, Date.now(), parseTime) : null;
  const warning = stats && !dup.scanning ? staleImportText(minutes) : null;
  const showProgress = dup.scanning || (dup.total > 0 && dup.result == null);
  const pct = dupPercent(dup.done, dup.total);
  // Counted over the losers of the clusters shown now: the map may still hold a previous
  // answer when the last look-up failed.
  const affectedCount = useMemo(() => distinctPlaylists(playlists, loserIds(clusters ?? [])), [clusters, playlists]);
  const { shown, sentinel } = useGrowingCount(clusters?.length ?? 0);
  // The cards drawn, each with the text of its playlists: worked out again only when the
  // clusters, their playlists or the number drawn change, not on each progress update.
  const cards = useMemo(
    () => (clusters ?? []).slice(0, shown).map((c) => ({ cluster: c, sig: clusterPlaylistsSig(c, playlists) })),
    [clusters, playlists, shown],
  );

  return (
    <div className="flex flex-col gap-4">
      <PageHeader
        title="Duplicates"
        subtitle="Find duplicate tracks by acoustic fingerprint + metadata. Each cluster has one suggested keeper."
        actions={
          dup.scanning ? (
            <Button variant="destructive" onClick={() => dupStore.cancel()}>
              <Square aria-hidden />
              {`Cancel ${dup.mode ?? ""} scan`}
            </Button>
          ) : (
            <>
              <Button onClick={() => startScan("fast")}>
                <Play aria-hidden />
                Fast scan
              </Button>
              <Button variant="outline" onClick={() => startScan("deep")}>
                <Zap aria-hidden />
                Deep scan
              </Button>
            </>
          )
        }
      />

      <Card>
        <CardContent className="flex flex-col gap-2 pt-5 text-sm text-muted-foreground">
          <p>
            <strong className="text-foreground">Fast scan</strong> buckets tracks by normalized title+artist (examines all of
            them) and acoustically fingerprints only the metadata-similar candidates. Misses duplicates with very different
            tags.
          </p>
          <p>
            <strong className="text-foreground">Deep scan</strong> fingerprints every track and clusters purely by acoustic
            similarity. Catches re-imported untagged copies. ~25–35 min on a ~1700-track library.
          </p>
        </CardContent>
      </Card>

      {error != null ? <ErrorCard text={error} /> : null}
      {dup.error != null ? <ErrorCard text={dup.error} /> : null}

      {warning != null ? (
        <Card className="border-amber-500/50" data-import-warning>
          <CardContent className="flex items-center justify-between gap-4 pt-5">
            <p className="text-sm text-muted-foreground">
              {warning} <span className="text-foreground">Duplicate scans use the cached library</span> — if you changed
              anything in Rekordbox since the last sync, re-sync first so deleted tracks don't show up as duplicates.
            </p>
            <Button variant="outline" size="sm" onClick={sync} disabled={rekordbox.running || syncing}>
              <RefreshCw className={cn(syncing && "animate-spin")} aria-hidden />
              {rekordbox.running ? "Quit Rekordbox first" : syncing ? "Syncing…" : "Sync now"}
            </Button>
          </CardContent>
        </Card>
      ) : null}

      {showProgress ? (
        <Card data-dup-progress>
          <CardContent className="flex flex-col gap-2 pt-5">
            <div className="flex justify-between text-sm">
              <span data-dup-stage>{stageLabel(dup.stage)}</span>
              <span className="tabular-nums" data-dup-counts>
                {dup.done} / {dup.total} ({pct}%)
              </span>
            </div>
            <ProgressBar percent={pct} />
            <p className="text-xs text-muted-foreground">Leave this page if you want — progress keeps going.</p>
          </CardContent>
        </Card>
      ) : null}

      {dup.result != null ? (
        <p className="text-sm text-muted-foreground" data-dup-result>
          Examined all <span className="font-mono">{num(dup.result.total_tracks).toLocaleString()}</span> tracks ({dup.result.mode}{" "}
          mode) · <span className="font-mono">{num(dup.result.fingerprinted)}</span> acoustically fingerprinted ·{" "}
          <span className="font-mono">{num(dup.result.clusters)}</span> clusters confirmed.
        </p>
      ) : null}

      {clusters != null && clusters.length > 0 ? (
        <CleanupPlanCard
          plan={plan ?? EMPTY_PLAN}
          exporting={exporting}
          exportedPath={exportedPath}
          onExport={doExport}
          onReveal={revealQuietly}
        />
      ) : null}

      {clusters != null && clusters.length === 0 && !dup.scanning ? (
        <Card data-no-clusters>
          <CardContent className="pt-5 text-sm text-muted-foreground">
            No duplicate clusters yet. Click <span className="text-foreground">Fast scan</span> or{" "}
            <span className="text-foreground">Deep scan</span> to start.
          </CardContent>
        </Card>
      ) : null}

      {affectedCount > 0 ? (
        <p className="text-sm text-muted-foreground" data-affected-count>
          {affectedCount} Rekordbox playlists reference at least one duplicate-loser.
        </p>
      ) : null}

      {cards.map(({ cluster: c, sig }) => (
        <ClusterCard key={c.cluster_id} cluster={c} playlists={playlists} playlistsSig={sig} actions={actions} />
      ))}
      {sentinel}
    </div>
  );
}

const num = (v: unknown) => (typeof v === "number" ? v : 0);
