import { Download, Music } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { exportPlaylist, listPlaylists } from "../api";
import { AiReasoning } from "../components/AiReasoning";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { Card, CardContent, CardDescription, CardTitle, SplitCardHeader } from "../components/Card";
import { PageHeader } from "../components/Frame";
import { revealQuietly, ShowInFinderButton } from "../components/ShowInFinder";
import { fmtRelative } from "../lib/format";
import type { PlaylistRow } from "../types";

const part = (v: number | null | undefined) => (v == null ? "" : String(v));

/** "12 tracks · 60min · 120–130 BPM · created 5m ago"; a null number leaves its place empty. */
export function historyDescription(p: PlaylistRow, now?: number): string {
  return (
    `${p.track_ids.length} tracks · ${part(p.duration_min)}min · ${part(p.bpm_min)}–${part(p.bpm_max)} BPM · created ` +
    fmtRelative(p.created_at, now)
  );
}

export function AiHistoryPage() {
  const [playlists, setPlaylists] = useState<PlaylistRow[] | null>(null);
  const [exportingId, setExportingId] = useState<string | null>(null);
  const live = useRef(true);

  const load = useCallback(() => {
    listPlaylists().then(
      (r) => live.current && setPlaylists(r.playlists),
      () => {},
    );
  }, []);

  useEffect(() => {
    live.current = true;
    load();
    return () => {
      live.current = false;
    };
  }, [load]);

  const doExport = async (id: string) => {
    setExportingId(id);
    try {
      await exportPlaylist(id);
      load();
    } catch {
      // a failed export shows nothing
    } finally {
      if (live.current) setExportingId(null);
    }
  };

  return (
    <div className="flex flex-col gap-4">
      <PageHeader title="Playlists" subtitle="Everything you've generated. Export to XML to import into Rekordbox." />
      {playlists != null && playlists.length === 0 ? (
        <Card data-no-playlists>
          <CardContent className="pt-5 text-sm text-muted-foreground">
            No playlists yet.{" "}
            <a href="/playlist-builder" className="text-foreground underline underline-offset-2">
              Build one
            </a>
            .
          </CardContent>
        </Card>
      ) : null}
      {playlists?.map((p) => (
        <Card key={p.id} data-history-id={p.id}>
          <SplitCardHeader
            aside={
              <div className="flex shrink-0 items-center gap-2">
                {p.gig_type ? <Badge variant="muted">{p.gig_type}</Badge> : null}
                {p.mood ? <Badge variant="info">{p.mood}</Badge> : null}
                <Button variant="outline" size="sm" disabled={exportingId === p.id} onClick={() => doExport(p.id)}>
                  <Download aria-hidden />
                  {p.exported_xml_path ? "Re-export" : "Export"}
                </Button>
              </div>
            }
          >
            <CardTitle className="flex items-center gap-2">
              <Music className="size-4 shrink-0" aria-hidden />
              <span className="truncate">{p.name}</span>
            </CardTitle>
            <CardDescription data-history-description>{historyDescription(p)}</CardDescription>
          </SplitCardHeader>
          {p.ai_reasoning ? (
            <CardContent className="flex flex-col gap-3">
              <AiReasoning text={p.ai_reasoning} />
              {p.exported_xml_path ? (
                <div className="flex items-center justify-between gap-4">
                  <code className="min-w-0 break-all font-mono text-xs text-emerald-400" data-history-path>
                    {p.exported_xml_path}
                  </code>
                  <ShowInFinderButton onClick={() => revealQuietly(p.exported_xml_path!)} />
                </div>
              ) : null}
            </CardContent>
          ) : null}
        </Card>
      ))}
    </div>
  );
}
