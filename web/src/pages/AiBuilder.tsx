import { Bot, Download, Sparkles, Square, SquareTerminal } from "lucide-react";
import {
  useEffect,
  useState,
  type ChangeEvent,
  type InputHTMLAttributes,
  type SelectHTMLAttributes,
} from "react";
import { errorText, exportPlaylist, getSettings, openAiChat } from "../api";
import { AiReasoning } from "../components/AiReasoning";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/Card";
import { Field, Input, Select, Textarea } from "../components/Field";
import { ErrorLine } from "../components/ErrorNotice";
import { PageHeader } from "../components/Frame";
import { SavedTo } from "../components/ShowInFinder";
import {
  briefRequest,
  elapsedSeconds,
  GIG_TYPES,
  INITIAL_BRIEF,
  MODELS,
  MOODS,
  totalLength,
  type BriefForm,
} from "../lib/aiBrief";
import { AI_ENGINE_LABEL, fmtDuration } from "../lib/format";
import { useAnswer } from "../lib/useAnswer";
import { Link } from "../router";
import { aiStore, useStore } from "../stores";
import type { GenerateResponse, SettingsState } from "../types";

/** The fields of the brief that hold text. */
type TextKey = { [K in keyof BriefForm]: BriefForm[K] extends string ? K : never }[keyof BriefForm];

/** Whole seconds since the start of the running generation, advancing once a second. */
function useElapsed(generating: boolean, startedAt: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!generating) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [generating]);
  return elapsedSeconds(startedAt, now);
}

export function AiBuilderPage() {
  const ai = useStore(aiStore);
  const [form, setForm] = useState<BriefForm>(INITIAL_BRIEF);
  const [settings, setSettings] = useState<SettingsState | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exportedPath, setExportedPath] = useState<string | null>(null);
  const elapsed = useElapsed(ai.generating, ai.startedAt);

  useAnswer(getSettings, setSettings, [ai.finishedAt]);

  const patch = (p: Partial<BriefForm>) => setForm((f) => ({ ...f, ...p }));
  /** The value and change handler of the control of a text field of the brief. */
  const bind = (key: TextKey) => ({
    value: form[key],
    onChange: (e: ChangeEvent<HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>) => {
      const value = e.target.value;
      setForm((f) => ({ ...f, [key]: value }));
    },
  });
  const engine = settings?.ai_provider_effective ?? null;

  const generate = () => {
    setExportedPath(null);
    void aiStore.generate(briefRequest(form));
  };

  const chat = async () => {
    try {
      await openAiChat(null);
    } catch (e) {
      window.alert(errorText(e));
    }
  };

  const doExport = async (id: string) => {
    setExporting(true);
    try {
      const r = await exportPlaylist(id);
      setExportedPath(r.out_path);
    } catch {
      // a failed export shows nothing
    } finally {
      setExporting(false);
    }
  };

  return (
    <div className="flex flex-col gap-4">
      <PageHeader
        title="AI Playlist Builder"
        subtitle="Generate a playlist from your library tailored to a specific gig. Leaves a result in place even if you navigate away."
        actions={
          <>
            {engine != null && engine !== "api" ? (
              <Button variant="outline" size="sm" onClick={chat}>
                <SquareTerminal aria-hidden />
                Chat in Terminal
              </Button>
            ) : null}
            <Link
              href="/settings"
              className="inline-flex h-8 items-center gap-1.5 rounded-md border border-input bg-secondary px-3 text-xs font-medium hover:bg-accent"
              data-engine-link
            >
              <Bot className="size-4" aria-hidden />
              {engine != null ? `AI: ${AI_ENGINE_LABEL[engine] ?? engine}` : "Set up AI engine"}
            </Link>
          </>
        }
      />

      {settings != null && engine == null ? (
        <Card className="border-amber-500/50" data-no-engine>
          <CardContent className="pt-5 text-sm">
            No AI engine found. Install Claude Code or Codex (uses the subscription you already have), or add an API key.{" "}
            <Link href="/settings" className="underline underline-offset-2">
              Open Settings
            </Link>
            .
          </CardContent>
        </Card>
      ) : null}

      {/* Side by side only where the page content is wide enough for both cards; the
          window's width says little, as the sidebar takes a fixed part of it. */}
      <div className="@container">
        <div className="grid gap-4 @[60rem]:grid-cols-2" data-builder-grid>
          <Card className="min-w-0" data-brief-card>
            <CardHeader>
              <CardTitle icon={Sparkles}>Brief the AI</CardTitle>
              <CardDescription>Describe the gig, the room, and the vibe.</CardDescription>
            </CardHeader>
            <CardContent className="flex flex-col gap-4">
              <div className="grid grid-cols-2 gap-4">
                <SelectField id="gig-type" label="Gig type" options={GIG_TYPES} {...bind("gigType")} />
                <SelectField id="mood" label="Mood" options={MOODS} {...bind("mood")} />
                <InputField id="room" label="Room / crowd" placeholder="e.g. 200-person warehouse" {...bind("roomSize")} />
                <InputField id="duration" label="Duration (min)" type="number" {...bind("durationMin")} />
                <InputField id="bpm-min" label="BPM min" type="number" {...bind("bpmMin")} />
                <InputField id="bpm-max" label="BPM max" type="number" {...bind("bpmMax")} />
              </div>
              <InputField id="energy" label="Energy curve" placeholder="Build → peak → cooldown" {...bind("energyCurve")} />
              <Field id="notes" label="Extra notes (optional)">
                <Textarea
                  id="notes"
                  rows={3}
                  placeholder="e.g. 'crowd loves vocal house, hate dark techno, throw in 1-2 disco edits'"
                  {...bind("brief")}
                />
              </Field>
              <div className="flex flex-wrap items-center gap-3">
                <label className="flex items-center gap-2 whitespace-nowrap text-sm">
                  <input type="checkbox" checked={form.avoidRecent} onChange={(e) => patch({ avoidRecent: e.target.checked })} />
                  avoid recent plays
                </label>
                <div className="w-24 shrink-0">
                  <Select aria-label="Model" {...bind("model")}>
                    {MODELS.map((m) => (
                      <option key={m.value} value={m.value}>
                        {m.label}
                      </option>
                    ))}
                  </Select>
                </div>
                <div className="ml-auto">
                  {ai.generating ? (
                    <Button variant="destructive" onClick={() => aiStore.cancel()}>
                      <Square aria-hidden />
                      {`Cancel (${elapsed}s)`}
                    </Button>
                  ) : (
                    <Button onClick={generate}>
                      <Sparkles aria-hidden />
                      Generate playlist
                    </Button>
                  )}
                </div>
              </div>
              {ai.error != null ? <ErrorLine text={ai.error} /> : null}
            </CardContent>
          </Card>

          <ResultCard
            result={ai.result}
            generating={ai.generating}
            elapsed={elapsed}
            exporting={exporting}
            exportedPath={exportedPath}
            onExport={doExport}
          />
        </div>
      </div>
    </div>
  );
}

type FieldProps = { id: string; label: string };

function InputField({ id, label, ...rest }: FieldProps & InputHTMLAttributes<HTMLInputElement>) {
  return (
    <Field id={id} label={label}>
      <Input id={id} {...rest} />
    </Field>
  );
}

function SelectField({
  id,
  label,
  options,
  ...rest
}: FieldProps & { options: readonly string[] } & SelectHTMLAttributes<HTMLSelectElement>) {
  return (
    <Field id={id} label={label}>
      <Select id={id} {...rest}>
        {options.map((o) => (
          <option key={o}>{o}</option>
        ))}
      </Select>
    </Field>
  );
}

function ResultCard({
  result,
  generating,
  elapsed,
  exporting,
  exportedPath,
  onExport,
}: {
  result: GenerateResponse | null;
  generating: boolean;
  elapsed: number;
  exporting: boolean;
  exportedPath: string | null;
  onExport(id: string): void;
}) {
  let description: string;
  if (result) description = `${result.tracks.length} tracks · ${fmtDuration(totalLength(result.tracks))} total`;
  else if (generating) description = "Generating — you can leave this page; you'll see progress in the sidebar.";
  else description = "Your generated set will appear here.";
  const usage = result?.usage;
  return (
    <Card className="min-w-0" data-result-card>
      <CardHeader>
        <CardTitle>{result?.name || "Result"}</CardTitle>
        <CardDescription data-result-description>{description}</CardDescription>
      </CardHeader>
      <CardContent>
        {result ? (
          <div className="flex flex-col gap-4">
            <ol className="flex flex-col gap-1.5">
              {result.tracks.map((t, i) => (
                <li key={`${t.id}-${i}`} className="flex items-center gap-3 text-sm" data-result-track={t.id}>
                  <span className="w-6 shrink-0 text-right font-mono tabular-nums text-muted-foreground">{i + 1}</span>
                  <span className="min-w-0 flex-1">
                    <span className="block truncate font-medium">{t.title}</span>
                    <span className="block truncate text-xs text-muted-foreground">{t.artist}</span>
                  </span>
                  <span className="flex shrink-0 items-center gap-2 font-mono text-xs tabular-nums text-muted-foreground">
                    {t.bpm ? <span>{Math.round(t.bpm)}</span> : null}
                    {t.key ? <Badge variant="muted">{t.key}</Badge> : null}
                    <span>{fmtDuration(t.length_sec)}</span>
                  </span>
                </li>
              ))}
            </ol>
            {result.reasoning ? <AiReasoning text={result.reasoning} /> : null}
            <div className="flex items-center justify-between gap-4 text-xs text-muted-foreground">
              <span data-result-footer>
                {result.engine ? `via ${AI_ENGINE_LABEL[result.engine] ?? result.engine}` : ""}
                {usage && usage.input_tokens > 0 ? ` · ${usage.input_tokens} in · ${usage.output_tokens} out` : ""}
              </span>
              <Button size="sm" onClick={() => onExport(result.id)} disabled={exporting}>
                <Download aria-hidden />
                {exporting ? "Exporting…" : "Export to Rekordbox XML"}
              </Button>
            </div>
            {exportedPath != null ? <SavedTo path={exportedPath} name="export" /> : null}
            <Link href="/playlists" className="text-sm underline underline-offset-2">
              View all generated playlists
            </Link>
          </div>
        ) : generating ? (
          <p className="py-10 text-center text-sm text-muted-foreground" data-generating>
            {`Reading library and selecting tracks… (${elapsed}s)`}
          </p>
        ) : (
          <p className="py-10 text-center text-sm text-muted-foreground">Brief the AI and hit Generate.</p>
        )}
      </CardContent>
    </Card>
  );
}
