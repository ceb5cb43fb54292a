import {
  Bot,
  Check,
  ExternalLink,
  Eye,
  EyeOff,
  KeyRound,
  RefreshCw,
  Save,
  SquareTerminal,
  Trash2,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, getSettings, openAiChat, openUrl, setAiProvider, setAnthropicKey } from "../api";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { Card, CardContent, CardDescription, CardTitle, SplitCardHeader } from "../components/Card";
import { Input } from "../components/Field";
import { ErrorLine } from "../components/ErrorNotice";
import { PageHeader } from "../components/Frame";
import {
  CHAT_OPENED,
  choiceHint,
  CLAUDE_INSTALL,
  CLEAR_KEY_CONFIRM,
  CODEX_INSTALL,
  CONSOLE_URL,
  ENGINE_CHOICES,
  KEY_EXAMPLE_PLACEHOLDER,
  KEYRING_WAIT_NOTICE_MS,
  KEYRING_WAITING,
  KEY_SAVED_PLACEHOLDER,
  keyBadge,
  storedPreference,
} from "../lib/aiSettings";
import { cn } from "../lib/cn";
import { AI_ENGINE_LABEL } from "../lib/format";
import type { Provider, ProviderPreference, SettingsState } from "../types";

export function SettingsPage() {
  const [settings, setSettings] = useState<SettingsState | null>(null);
  const live = useRef(true);

  const reload = useCallback(async () => {
    try {
      const s = await getSettings();
      if (live.current) setSettings(s);
    } catch {
      // the page stays as it was
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload]);

  return (
    <div className="flex flex-col gap-4">
      <PageHeader title="Settings" subtitle="Configure the AI engine and integrations." />
      <EngineCard settings={settings} reload={reload} live={live} />
      <KeyCard settings={settings} reload={reload} live={live} />
    </div>
  );
}

interface CardProps {
  settings: SettingsState | null;
  reload(): Promise<void>;
  live: { current: boolean };
}

function EngineCard({ settings, reload, live }: CardProps) {
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const effective = settings?.ai_provider_effective ?? null;
  const stored = storedPreference(settings);

  const choose = async (value: ProviderPreference) => {
    setSaving(true);
    setError(null);
    try {
      await setAiProvider(value);
      await reload();
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const chat = async (provider: Provider) => {
    setMessage(null);
    setError(null);
    try {
      await openAiChat(provider);
      if (live.current) setMessage(CHAT_OPENED);
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  return (
    <Card data-engine-card>
      <SplitCardHeader
        aside={
          effective != null ? (
            <Badge variant="info" data-engine-badge>{`Using ${AI_ENGINE_LABEL[effective] ?? effective}`}</Badge>
          ) : (
            <Badge variant="warn" data-engine-badge>
              No engine found
            </Badge>
          )
        }
      >
        <CardTitle icon={Bot}>AI engine</CardTitle>
        <CardDescription>
          tracklume runs the AI on the coding agent you already pay for (Claude Code or Codex), so there are no API
          credits to buy. Nothing but your track metadata is sent.
        </CardDescription>
      </SplitCardHeader>
      <CardContent className="flex flex-col gap-4">
        <div className="grid gap-3 sm:grid-cols-2">
          {ENGINE_CHOICES.map((c) => {
            const current = stored === c.value;
            return (
              <button
                key={c.value}
                type="button"
                disabled={saving}
                onClick={() => choose(c.value)}
                aria-pressed={current}
                data-engine-choice={c.value}
                className={cn(
                  "flex cursor-pointer flex-col items-start gap-1 rounded-lg border p-4 text-left transition-colors",
                  "disabled:cursor-not-allowed disabled:opacity-50",
                  current ? "border-foreground/60 bg-foreground/10" : "border-border hover:bg-accent/40",
                )}
              >
                <span className="flex items-center gap-2 text-sm font-medium">
                  {c.label}
                  {current ? <Check className="size-4" aria-label="chosen" /> : null}
                </span>
                <span className="text-xs text-muted-foreground" data-engine-hint>
                  {choiceHint(c, settings)}
                </span>
              </button>
            );
          })}
        </div>
        <div className="flex flex-wrap items-center gap-2 text-sm">
          <span>Chat with your library in Terminal:</span>
          <Button variant="outline" size="sm" disabled={!settings?.claude_cli_path} onClick={() => chat("claude")}>
            <SquareTerminal aria-hidden />
            Claude Code
          </Button>
          <Button variant="outline" size="sm" disabled={!settings?.codex_cli_path} onClick={() => chat("codex")}>
            <SquareTerminal aria-hidden />
            Codex
          </Button>
        </div>
        {message != null ? <p className="text-sm text-emerald-400">{message}</p> : null}
        {error != null ? <ErrorLine text={error} /> : null}
        {!settings?.claude_cli_path && !settings?.codex_cli_path ? (
          <p className="text-xs text-muted-foreground" data-install-hint>
            Install Claude Code (<code className="font-mono">{CLAUDE_INSTALL}</code>) or Codex (
            <code className="font-mono">{CODEX_INSTALL}</code>), sign in once in Terminal, then reopen this page.
          </p>
        ) : null}
      </CardContent>
    </Card>
  );
}

function KeyCard({ settings, reload, live }: CardProps) {
  const [key, setKey] = useState("");
  const [show, setShow] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const badge = keyBadge(settings);
  const present = Boolean(settings?.has_anthropic_key);

  const [waiting, setWaiting] = useState(false);
  const waitTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // A key change goes through the desktop's keyring, which may first ask the user for its
  // password (or never answer): after a moment without an answer the card says so.
  const startWaitNotice = () => {
    waitTimer.current = setTimeout(() => {
      if (live.current) setWaiting(true);
    }, KEYRING_WAIT_NOTICE_MS);
  };
  const endWaitNotice = () => {
    if (waitTimer.current != null) clearTimeout(waitTimer.current);
    waitTimer.current = null;
    if (live.current) setWaiting(false);
  };
  useEffect(
    () => () => {
      if (waitTimer.current != null) clearTimeout(waitTimer.current);
    },
    [],
  );

  const save = async () => {
    const trimmed = key.trim();
    if (trimmed === "") return;
    setSaving(true);
    setError(null);
    setSaved(false);
    startWaitNotice();
    try {
      await setAnthropicKey(trimmed);
      endWaitNotice();
      if (!live.current) return;
      setKey("");
      await reload();
      if (live.current) setSaved(true);
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      endWaitNotice();
      if (live.current) setSaving(false);
    }
  };

  const clear = async () => {
    if (!window.confirm(CLEAR_KEY_CONFIRM)) return;
    setSaving(true);
    setError(null);
    setSaved(false);
    startWaitNotice();
    try {
      await setAnthropicKey("");
      endWaitNotice();
      await reload();
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      endWaitNotice();
      if (live.current) setSaving(false);
    }
  };

  return (
    <Card data-key-card>
      <SplitCardHeader
        aside={
          <Badge variant={badge.variant} data-key-badge>
            {badge.label}
          </Badge>
        }
      >
        <CardTitle icon={KeyRound}>
          Anthropic API key
          <span className="text-xs font-normal text-muted-foreground">(optional fallback)</span>
        </CardTitle>
        <CardDescription>
          Only needed if you don't use Claude Code or Codex. Pay-per-request. The key is kept in your system keychain
          and is sent nowhere but to the Anthropic Messages API.
        </CardDescription>
      </SplitCardHeader>
      <CardContent className="flex flex-col gap-3">
        <form
          className="flex items-center gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <div className="relative flex-1">
            <Input
              type={show ? "text" : "password"}
              className="pr-10 font-mono"
              aria-label="Anthropic API key"
              autoComplete="off"
              spellCheck={false}
              placeholder={present ? KEY_SAVED_PLACEHOLDER : KEY_EXAMPLE_PLACEHOLDER}
              value={key}
              onChange={(e) => setKey(e.target.value)}
            />
            <button
              type="button"
              className="absolute right-1 top-1/2 flex size-7 -translate-y-1/2 cursor-pointer items-center justify-center rounded text-muted-foreground hover:text-foreground"
              aria-label={show ? "Hide" : "Show"}
              onClick={() => setShow((s) => !s)}
            >
              {show ? <EyeOff className="size-4" aria-hidden /> : <Eye className="size-4" aria-hidden />}
            </button>
          </div>
          <Button type="submit" disabled={saving || key.trim() === ""}>
            <Save aria-hidden />
            Save
          </Button>
          {present ? (
            <Button variant="outline" disabled={saving} onClick={clear}>
              <Trash2 aria-hidden />
              Clear
            </Button>
          ) : null}
        </form>
        {saving && waiting ? (
          <p role="status" className="flex items-center gap-1.5 text-sm text-muted-foreground" data-key-waiting>
            <RefreshCw className="size-4 animate-spin" aria-hidden />
            {KEYRING_WAITING}
          </p>
        ) : null}
        {saved ? (
          <p className="flex items-center gap-1.5 text-sm text-emerald-400" data-key-saved>
            <Check className="size-4" aria-hidden />
            Saved.
          </p>
        ) : null}
        {error != null ? <ErrorLine text={error} /> : null}
        <div className="flex flex-col gap-1 text-xs text-muted-foreground">
          <p>
            Get a key at{" "}
            <button
              type="button"
              className="inline-flex cursor-pointer items-center gap-1 text-foreground underline underline-offset-2"
              onClick={() => {
                openUrl(CONSOLE_URL).catch(() => {});
              }}
            >
              {CONSOLE_URL.replace(/^https:\/\//, "")}
              <ExternalLink className="size-3" aria-hidden />
            </button>
            .
          </p>
          <p>
            You can also set the <code className="font-mono">ANTHROPIC_API_KEY</code> env var when launching from a terminal
            — it takes priority. The macOS Finder launch doesn't inherit your shell's env, so the GUI key is the reliable
            path.
          </p>
        </div>
      </CardContent>
    </Card>
  );
}
