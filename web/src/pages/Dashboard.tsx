import { Activity, Copy, Library, RefreshCw, Save, ScanLine, Sparkles, type LucideIcon } from "lucide-react";
import { useState } from "react";
import { backupRekordbox, errorText, getStats, revealInFinder, syncRekordbox } from "../api";
import { Button } from "../components/Button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/Card";
import { ErrorCard } from "../components/ErrorNotice";
import { PageHeader } from "../components/Frame";
import { ShowInFinderButton } from "../components/ShowInFinder";
import { Stat } from "../components/Stat";
import { cn } from "../lib/cn";
import { flagLabel, sortedFlagCounts } from "../lib/flags";
import { fmtRelative } from "../lib/format";
import { useAnswer } from "../lib/useAnswer";
import { Link } from "../router";
import type { StatsResponse } from "../types";

/** "Backed up 3 files (5.2 MB)" */
export function backupMessage(copied: string[], bytes: number): string {
  return `Backed up ${copied.length} files (${(bytes / 1048576).toFixed(1)} MB)`;
}

export function Dashboard() {
  const [stats, setStats] = useState<StatsResponse | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [backingUp, setBackingUp] = useState(false);
  const [backup, setBackup] = useState<{ message: string; dir: string } | null>(null);
  const [error, setError] = useState<string | null>(null);

  useAnswer(getStats, setStats, [], (e) => setError(errorText(e)));

  const sync = async () => {
    setSyncing(true);
    setError(null);
    try {
      await syncRekordbox();
      setStats(await getStats());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSyncing(false);
    }
  };

  const runBackup = async () => {
    setBackingUp(true);
    setError(null);
    setBackup(null);
    try {
      const r = await backupRekordbox();
      setBackup({ message: backupMessage(r.copied, r.bytes), dir: r.backup_dir });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBackingUp(false);
    }
  };

  const reveal = async (dir: string) => {
    setError(null);
    try {
      await revealInFinder(dir);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const counts = stats?.counts;
  const value = (n: number | undefined) => (n == null ? "—" : String(n));
  const flags = stats ? sortedFlagCounts(stats.flag_counts) : [];

  return (
    <div>
      <PageHeader
        title="Dashboard"
        subtitle={<>Your Rekordbox library at a glance. Last synced {fmtRelative(stats?.last_sync_at)}.</>}
        actions={
          <>
            <Button variant="outline" onClick={runBackup} disabled={backingUp}>
              <Save aria-hidden />
              {backingUp ? "Backing up…" : "Backup Rekordbox DB"}
            </Button>
            <Button onClick={sync} disabled={syncing}>
              <RefreshCw className={cn(syncing && "animate-spin")} aria-hidden />
              {syncing ? "Syncing…" : "Sync from Rekordbox"}
            </Button>
          </>
        }
      />

      {error != null ? <ErrorCard text={error} className="mb-4" /> : null}

      {backup != null ? (
        <Card className="mb-4" data-backup-card>
          <CardContent className="flex items-center justify-between gap-4 pt-5">
            <div className="min-w-0">
              <div className="text-sm text-emerald-400">{backup.message}</div>
              <div className="mt-1 truncate font-mono text-xs text-muted-foreground" title={backup.dir}>
                {backup.dir}
              </div>
            </div>
            <ShowInFinderButton onClick={() => reveal(backup.dir)} />
          </CardContent>
        </Card>
      ) : null}

      {/* Four in a row where the content area has room for them, else two per row. */}
      <div className="@container mb-4">
        <div className="grid grid-cols-2 gap-4 @4xl:grid-cols-4" data-stat-grid>
          <Stat
            label="Tracks"
            value={value(counts?.tracks)}
            hint={counts && counts.analyzed > 0 ? `${counts.analyzed} analyzed` : "not analyzed"}
          />
          <Stat label="Playlists" value={value(counts?.playlists)} />
          <Stat label="Duplicate clusters" value={value(counts?.dup_clusters)} hint={fmtRelative(stats?.last_dup_at)} />
          <Stat label="AI playlists made" value={value(counts?.ai_playlists)} />
        </div>
      </div>

      <div className="grid gap-4 md:grid-cols-2">
        <Card data-quality-card>
          <CardHeader>
            <CardTitle icon={Activity}>Quality issues</CardTitle>
            <CardDescription>From the last loudness + bitrate scan.</CardDescription>
          </CardHeader>
          <CardContent>
            {stats && flags.length === 0 ? (
              <p className="text-sm text-muted-foreground">No scan results yet. Run a scan on the Scans page.</p>
            ) : (
              <ul className="flex flex-col gap-1.5">
                {flags.map(([word, n]) => (
                  <li key={word} className="flex items-center justify-between text-sm" data-flag={word}>
                    <span className="text-muted-foreground">{flagLabel(word)}</span>
                    <span className="font-mono tabular-nums">{n}</span>
                  </li>
                ))}
              </ul>
            )}
          </CardContent>
        </Card>

        <Card>
          <CardHeader>
            <CardTitle icon={Sparkles}>Quick actions</CardTitle>
            <CardDescription>Get to work.</CardDescription>
          </CardHeader>
          <CardContent className="flex flex-col gap-1">
            <QuickAction href="/playlist-builder" icon={Sparkles} title="Build an AI playlist" subtitle="Create a set for your next gig" />
            <QuickAction href="/scans" icon={ScanLine} title="Run a quality scan" subtitle="Check loudness, bitrate, and clipping" />
            <QuickAction href="/duplicates" icon={Copy} title="Find duplicates" subtitle="Clean up duplicate tracks by fingerprint" />
            <QuickAction
              href="/library"
              icon={Library}
              title="Browse library"
              subtitle={counts ? `${counts.tracks} tracks` : "Browse all tracks"}
            />
          </CardContent>
        </Card>
      </div>
    </div>
  );
}

function QuickAction({ href, icon: Icon, title, subtitle }: { href: string; icon: LucideIcon; title: string; subtitle: string }) {
  return (
    <Link href={href} className="flex items-center gap-3 rounded-md px-2 py-2 transition-colors hover:bg-accent">
      <Icon className="size-4 shrink-0 text-muted-foreground" aria-hidden />
      <span className="min-w-0">
        <span className="block text-sm font-medium">{title}</span>
        <span className="block text-xs text-muted-foreground">{subtitle}</span>
      </span>
    </Link>
  );
}
