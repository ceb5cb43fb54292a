import { describe, expect, it } from "vitest";
import { settingsState as settings } from "../test/settings";
import { choiceHint, ENGINE_CHOICES, KEY_SAVED_PLACEHOLDER, keyBadge, notSetUp, storedPreference } from "./aiSettings";

describe("Settings rules", () => {
  it("marks the choices whose tool or key is missing", () => {
    const s = settings({ claude_cli_path: "/usr/bin/claude" });
    expect(ENGINE_CHOICES.map((c) => notSetUp(c.value, s))).toStrictEqual([false, false, true, true]);
    expect(choiceHint(ENGINE_CHOICES[2], s)).toBe("Uses your ChatGPT plan · not set up");
    expect(choiceHint(ENGINE_CHOICES[1], s)).toBe("Uses your Claude Pro/Max subscription");
    // without a settings record every choice but Automatic is not set up
    expect(ENGINE_CHOICES.map((c) => notSetUp(c.value, null))).toStrictEqual([false, true, true, true]);
    expect(notSetUp("api", settings({ has_anthropic_key: true, anthropic_key_source: "stored" }))).toBe(false);
  });

  it.each([
    [settings({ has_anthropic_key: true, anthropic_key_source: "env" }), "From env", "info"],
    [settings({ has_anthropic_key: true, anthropic_key_source: "stored" }), "Stored locally", "default"],
    [settings(), "Not set", "warn"],
    [null, "Not set", "warn"],
  ])("key badge %#", (s, label, variant) => {
    expect(keyBadge(s)).toStrictEqual({ label, variant });
  });

  it("reads the preference as auto when absent", () => {
    expect(storedPreference(null)).toBe("auto");
    expect(storedPreference(settings({ ai_provider: "" }))).toBe("auto");
    expect(storedPreference(settings({ ai_provider: "codex" }))).toBe("codex");
    expect(KEY_SAVED_PLACEHOLDER).toBe("•••••••••••••••• (saved)");
  });
});
