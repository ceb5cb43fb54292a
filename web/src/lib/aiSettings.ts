// What the Settings page derives from the settings record.
import type { BadgeVariant } from "../components/Badge";
import type { ProviderPreference, SettingsState } from "../types";

export interface EngineChoice {
  value: ProviderPreference;
  label: string;
  hint: string;
}

export const ENGINE_CHOICES: EngineChoice[] = [
  { value: "auto", label: "Automatic", hint: "Claude Code if installed, then Codex, then API key" },
  { value: "claude", label: "Claude Code", hint: "Uses your Claude Pro/Max subscription" },
  { value: "codex", label: "Codex", hint: "Uses your ChatGPT plan" },
  { value: "api", label: "Anthropic API key", hint: "Pay per request with your own key" },
];

/** Whether a choice's tool or key is missing; "auto" is always set up. Without settings nothing is. */
export function notSetUp(value: ProviderPreference, s: SettingsState | null): boolean {
  if (value === "auto") return false;
  if (!s) return true;
  if (value === "claude") return !s.claude_cli_path;
  if (value === "codex") return !s.codex_cli_path;
  return !s.has_anthropic_key;
}

export function choiceHint(c: EngineChoice, s: SettingsState | null): string {
  return c.hint + (notSetUp(c.value, s) ? " · not set up" : "");
}

/** The stored preference; "auto" when absent. */
export function storedPreference(s: SettingsState | null): string {
  return s?.ai_provider || "auto";
}

export function keyBadge(s: SettingsState | null): { label: string; variant: BadgeVariant } {
  if (s?.has_anthropic_key) {
    return s.anthropic_key_source === "env"
      ? { label: "From env", variant: "info" }
      : { label: "Stored locally", variant: "default" };
  }
  return { label: "Not set", variant: "warn" };
}

export const KEY_SAVED_PLACEHOLDER = "•".repeat(16) + " (saved)";
export const KEY_EXAMPLE_PLACEHOLDER = "sk-ant-...";
export const CONSOLE_URL = "https://console.anthropic.com/settings/keys";
export const CLAUDE_INSTALL = "npm i -g @anthropic-ai/claude-code";
export const CODEX_INSTALL = "npm i -g @openai/codex";
export const CLEAR_KEY_CONFIRM =
  "Clear the stored Anthropic API key? AI playlist generation will stop working until you set a new one.";
/** Shown while a save or clear of the key has been waiting on the keyring for a moment. */
export const KEYRING_WAITING = "Waiting for the keyring — it may be asking for its password…";
/** How long a key change may take before the page says that it is waiting. */
export const KEYRING_WAIT_NOTICE_MS = 1000;
export const CHAT_OPENED = "Opened in Terminal — ask it to build a set; it saves to AI History.";
