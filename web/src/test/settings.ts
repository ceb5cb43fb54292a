// The settings record as the core answers get_settings, for page and rule tests.
import type { SettingsState } from "../types";

/** No key, the automatic engine choice and no engine found; `p` sets what a test needs. */
export const settingsState = (p: Partial<SettingsState> = {}): SettingsState => ({
  has_anthropic_key: false,
  anthropic_key_source: "none",
  ai_provider: "auto",
  ai_provider_effective: null,
  claude_cli_path: null,
  codex_cli_path: null,
  ...p,
});
