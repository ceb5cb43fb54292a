import { Crown, Eye, EyeOff, HelpCircle, RotateCcw } from "lucide-react";
import { memo } from "react";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { Card, CardContent, CardDescription, CardTitle, SplitCardHeader } from "../../components/Card";
import { cn } from "../../lib/cn";
import { bitrateCell, confidenceBand, keepMark, memberPlaylists, playlistsCell, sizeText } from "../../lib/duplicates";
import { fmtDuration } from "../../lib/format";
import type { AffectedPlaylist, ClusterRow, MemberRow } from "../../types";

export interface ClusterActions {
  pick(clusterId: string, trackId: string): void;
  reset(clusterId: string): void;
  setIgnored(clusterId: string, ignored: boolean): void;
}

const SIM_TIP =
  "Acoustic similarity to the cluster's reference track. 100% means identical fingerprint. Not a quality measure — just how confident we are these are the same song.";

const HEAD = "h-8 px-2 font-medium";
const NUM = "px-2 text-right tabular-nums whitespace-nowrap";

interface ClusterCardProps {
  cluster: ClusterRow;
  playlists: Map<string, AffectedPlaylist[]>;
  /** What the card shows of `playlists`, as text: the card is drawn again only when it changes. */
  playlistsSig: string;
  actions: ClusterActions;
}

const sameCard = (a: ClusterCardProps, b: ClusterCardProps) =>
  a.cluster === b.cluster && a.playlistsSig === b.playlistsSig && a.actions === b.actions;

export const ClusterCard = memo(function ClusterCard({ cluster: c, playlists, actions }: ClusterCardProps) {
  const ignored = Boolean(c.ignored);
  const manual = c.user_keep_track_id != null;
  const band = confidenceBand(c.confidence);
  return (
    <Card className={cn(ignored && "opacity-50")} data-cluster-id={c.cluster_id} style={{ contentVisibility: "auto", containIntrinsicSize: "auto 220px" }}>
      <SplitCardHeader
        aside={
          <div className="flex shrink-0 items-center gap-2">
            {manual && !ignored ? (
              <Button variant="outline" size="sm" title="Restore the auto-picked keeper" onClick={() => actions.reset(c.cluster_id)}>
                <RotateCcw aria-hidden />
                Reset
              </Button>
            ) : null}
            {ignored ? (
              <Button
                variant="outline"
                size="sm"
                title="Include this cluster in swap plans again"
                onClick={() => actions.setIgnored(c.cluster_id, false)}
              >
                <Eye aria-hidden />
                Include
              </Button>
            ) : (
              <Button
                variant="outline"
                size="sm"
                title="Skip this cluster — don't include in swap plans, keep all tracks"
                onClick={() => actions.setIgnored(c.cluster_id, true)}
              >
                <EyeOff aria-hidden />
                Ignore
              </Button>
            )}
            <Badge variant={band.variant} data-confidence-band>
              {band.label}
            </Badge>
          </div>
        }
      >
        <CardTitle className="flex items-center gap-2">
          Cluster {c.cluster_id}
          {manual ? (
            <Badge variant="info" title="You manually picked the keeper for this cluster">
              manual
            </Badge>
          ) : null}
          {ignored ? <Badge variant="muted">ignored</Badge> : null}
        </CardTitle>
        <CardDescription>
          {c.members.length} tracks · confidence <span className="font-mono">{Math.round(c.confidence * 100)}%</span> ·{" "}
          {c.method}
        </CardDescription>
      </SplitCardHeader>
      <CardContent className="overflow-x-auto">
        <table className="w-full text-sm">
          <thead className="border-b border-border text-xs text-muted-foreground">
            <tr>
              <th className={cn(HEAD, "w-14 text-left")}>Keep</th>
              <th className={cn(HEAD, "text-left")}>Title / Artist</th>
              <th className={cn(HEAD, "text-right")}>BPM</th>
              <th className={cn(HEAD, "text-left")}>Key</th>
              <th className={cn(HEAD, "text-right")}>Dur</th>
              <th className={cn(HEAD, "text-right")}>kbps</th>
              <th className={cn(HEAD, "text-right")}>Size</th>
              <th className={cn(HEAD, "text-right")} title={SIM_TIP}>
                <span className="inline-flex items-center gap-1">
                  Sim
                  <HelpCircle className="size-3" aria-hidden />
                </span>
              </th>
              <th className={cn(HEAD, "text-left")}>In playlists</th>
            </tr>
          </thead>
          <tbody>
            {c.members.map((m) => (
              <MemberLine key={m.track_id} m={m} cluster={c} list={memberPlaylists(c, m, playlists)} actions={actions} />
            ))}
          </tbody>
        </table>
      </CardContent>
    </Card>
  );
}, sameCard);

function MemberLine({
  m,
  cluster,
  list,
  actions,
}: {
  m: MemberRow;
  cluster: ClusterRow;
  list: AffectedPlaylist[] | undefined;
  actions: ClusterActions;
}) {
  const mark = keepMark(m, cluster);
  const kbps = bitrateCell(m);
  const cell = playlistsCell(list, mark === "keeper");
  return (
    <tr
      className={cn("border-b border-border/60 last:border-0", mark === "keeper" && "bg-amber-500/5")}
      data-member-id={m.track_id}
      data-keeper={mark === "keeper" ? "" : undefined}
    >
      <td className="px-2 py-1.5">
        {mark === "keeper" ? (
          <Crown className="size-4 text-amber-400" aria-label="keeper" />
        ) : mark === "none" ? (
          <span className="text-muted-foreground">—</span>
        ) : (
          <Button
            variant="ghost"
            size="sm"
            className="h-6 px-2"
            title="Make this the keeper for the cluster"
            onClick={() => actions.pick(cluster.cluster_id, m.track_id)}
          >
            Pick
          </Button>
        )}
      </td>
      <td className="max-w-72 px-2 py-1.5">
        <div className="truncate font-medium" title={m.title ?? undefined}>
          {m.title}
        </div>
        <div className="truncate text-xs text-muted-foreground" title={m.artist ?? undefined}>
          {m.artist}
        </div>
      </td>
      <td className={NUM}>{m.bpm == null ? "" : Math.round(m.bpm)}</td>
      <td className="px-2">{m.key ?? ""}</td>
      <td className={NUM}>{fmtDuration(m.length_sec)}</td>
      <td className={NUM} title={kbps.tooltip} data-kbps>
        {kbps.value != null ? kbps.value : kbps.analyzed ? "—" : <span className="text-muted-foreground/50">?</span>}
      </td>
      <td className={NUM}>{sizeText(m.filesize_bytes)}</td>
      <td className={NUM}>{Math.round(m.similarity * 100)}%</td>
      <td className="px-2" data-playlists>
        {cell.kind === "dash" ? (
          <span className="text-muted-foreground">—</span>
        ) : cell.kind === "list" ? (
          <div className="flex flex-wrap items-center gap-1">
            {cell.shown.map((name, i) => (
              <Badge key={`${name}-${i}`} variant="warn">
                {name}
              </Badge>
            ))}
            {cell.more > 0 ? <span className="text-xs text-muted-foreground">+{cell.more}</span> : null}
          </div>
        ) : null}
      </td>
    </tr>
  );
}
