import { Download, Wand2 } from "lucide-react";
import { Button } from "../../components/Button";
import { Card, CardContent, CardDescription, CardTitle, SplitCardHeader } from "../../components/Card";
import { SavedTo } from "../../components/ShowInFinder";
import { PLAN_ITEMS_SHOWN, planDescription, swapLine } from "../../lib/duplicates";
import type { SwapPlanPreview } from "../../types";

const Mono = ({ children }: { children: string }) => <code className="font-mono">{children}</code>;
const Strong = ({ children }: { children: string }) => <span className="text-foreground">{children}</span>;

export function CleanupPlanCard({
  plan,
  exporting,
  exportedPath,
  onExport,
  onReveal,
}: {
  plan: SwapPlanPreview;
  exporting: boolean;
  exportedPath: string | null;
  onExport(): void;
  onReveal(path: string): void;
}) {
  const desc = planDescription(plan);
  const more = plan.items.length - PLAN_ITEMS_SHOWN;
  return (
    <Card data-plan-card>
      <SplitCardHeader
        aside={
          plan.trash_count > 0 ? (
            <Button onClick={onExport} disabled={exporting}>
              <Download aria-hidden />
              {exporting ? "Exporting…" : "Export cleanup plan"}
            </Button>
          ) : null
        }
      >
        <CardTitle icon={Wand2}>Cleanup plan</CardTitle>
        <CardDescription data-plan-description>
          {desc ? (
            <>
              {desc.lead}
              <Mono>tracklume-trash</Mono>
              {desc.tail}
            </>
          ) : (
            "No duplicate-losers yet. Run a duplicate scan first."
          )}
        </CardDescription>
      </SplitCardHeader>
      {plan.items.length > 0 ? (
        <CardContent className="flex flex-col gap-4">
          <HowTo />
          <div>
            <div className="mb-1.5 text-xs uppercase tracking-wide text-muted-foreground">Affected playlists</div>
            <ul className="flex flex-col gap-1 text-sm" data-plan-items>
              {plan.items.slice(0, PLAN_ITEMS_SHOWN).map((it) => (
                <li key={it.playlist_id} className="flex justify-between gap-4" data-plan-item={it.playlist_id}>
                  <span className="truncate">{it.playlist_name}</span>
                  <span className="shrink-0 font-mono tabular-nums text-muted-foreground">
                    {swapLine(it.swapped_count, it.original_count)}
                  </span>
                </li>
              ))}
            </ul>
            {more > 0 ? <div className="mt-1 text-xs text-muted-foreground" data-plan-more>{`+ ${more} more`}</div> : null}
          </div>
          {exportedPath != null ? <SavedTo path={exportedPath} name="plan" onReveal={onReveal} /> : null}
        </CardContent>
      ) : null}
    </Card>
  );
}

function HowTo() {
  return (
    <details className="rounded-md border border-border px-3 py-2 text-sm text-muted-foreground">
      <summary className="cursor-pointer text-foreground">What gets exported and how to use it</summary>
      <ol className="mt-2 flex list-decimal flex-col gap-2 pl-5">
        <li>
          <Strong>Export</Strong> writes one XML file to <Mono>~/Documents/tracklume-exports/swap-plan-&lt;ts&gt;.xml</Mono>{" "}
          containing two kinds of playlist:
          <ul className="mt-1 list-disc pl-5">
            <li>
              One per affected Rekordbox playlist, using <Strong>the same original name</Strong> (with losers swapped for
              keepers).
            </li>
            <li>
              <Mono>tracklume-trash — N duplicates to delete</Mono>, a single playlist of every loser track.
            </li>
          </ul>
        </li>
        <li>
          In Rekordbox: <Strong>Preferences → Advanced → Database → rekordbox xml → Imported Library</Strong>, click{" "}
          <Mono>Browse</Mono> and point at the exported XML file.
        </li>
        <li>
          Still in Preferences: <Strong>View → Layout</Strong> tab → under <Strong>Browser / Tree</Strong>, tick the{" "}
          <Mono>rekordbox xml</Mono> checkbox. Apply.
          <br />
          <span className="text-xs">
            (In some versions the path is slightly different — what matters is enabling the "rekordbox xml"
            tree-visibility option after pointing at the file.)
          </span>
        </li>
        <li>
          A <Strong>rekordbox xml</Strong> node appears in the left sidebar of the main Rekordbox window with all the imported
          playlists. They reference TrackIDs in your collection, so cues / beatgrids / ratings are preserved.
        </li>
        <li>
          Drag each playlist into your collection. Rekordbox will append <Mono>(1)</Mono> to the name since the original
          still exists — that's how you tell them apart. Verify the new one looks right, then delete the original and rename
          the <Strong>(1)</Strong> back.
        </li>
        <li>
          Open <Mono>tracklume-trash</Mono>, select all (⌘A), delete.
        </li>
      </ol>
      <p className="mt-2 text-xs text-muted-foreground">
        The exporter never touches your <Mono>master.db</Mono>. Everything happens via Rekordbox's own XML import.
      </p>
    </details>
  );
}
