import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { aiStore } from "../stores";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { settingsState } from "../test/settings";
import type { PlaylistRow, SettingsState } from "../types";
import { AiBuilderPage } from "./AiBuilder";
import { AiHistoryPage, historyDescription } from "./AiHistory";
import { SettingsPage } from "./Settings";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  aiStore.reset();
});
afterEach(() => {
  vi.useRealTimers();
});

// Codex found and chosen by the automatic choice.
const settings = (p: Partial<SettingsState> = {}) =>
  settingsState({ ai_provider_effective: "codex", codex_cli_path: "/usr/bin/codex", ...p });

const track = (i: number) => ({ id: `t${i}`, title: `Song ${i}`, artist: "A", bpm: 124.4, key: "8A", length_sec: 300 });

describe("AI Builder page", () => {
  it("sends what each field of the brief holds", async () => {
    bridge.autoAnswer("get_settings", settings());
    render(<AiBuilderPage />);
    await act(flush);
    for (const [label, value] of [
      ["Gig type", "Wedding"],
      ["Mood", "Dreamy"],
      ["Room / crowd", "rooftop bar"],
      ["Duration (min)", "90"],
      ["BPM min", "100"],
      ["BPM max", "118"],
      ["Energy curve", "flat"],
      ["Extra notes (optional)", "no vocals"],
      ["Model", "smart"],
    ]) {
      fireEvent.change(screen.getByLabelText(label), { target: { value } });
    }
    fireEvent.click(screen.getByLabelText("avoid recent plays"));
    fireEvent.click(screen.getByRole("button", { name: "Generate playlist" }));
    expect(bridge.callsOf("generate_playlist")[0].args).toStrictEqual({
      req: {
        gigType: "Wedding",
        roomSize: "rooftop bar",
        mood: "Dreamy",
        durationMin: 90,
        bpmMin: 100,
        bpmMax: 118,
        energyCurve: "flat",
        brief: "no vocals",
        model: "smart",
        avoidRecent: true,
      },
    });
  });

  it("generates from the brief, counts the seconds, and shows the result", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    bridge.autoAnswer("get_settings", settings());
    render(<AiBuilderPage />);
    await act(flush);
    expect(screen.getByText("AI: Codex")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Chat in Terminal" })).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("Duration (min)"), { target: { value: "" } });
    fireEvent.change(screen.getByLabelText("BPM max"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Generate playlist" }));
    expect(bridge.callsOf("generate_playlist")[0].args).toStrictEqual({
      req: {
        gigType: "Peak time",
        roomSize: "300-person club",
        mood: "Energetic",
        durationMin: 60,
        bpmMin: 120,
        bpmMax: 0,
        energyCurve: "Build steadily, peak around 75%, ease down at the end",
        brief: "",
        model: "fast",
        avoidRecent: false,
      },
    });
    expect(screen.getByRole("button", { name: "Cancel (0s)" })).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(2100));
    expect(screen.getByRole("button", { name: "Cancel (2s)" })).toBeInTheDocument();
    expect(screen.getByText("Reading library and selecting tracks… (2s)")).toBeInTheDocument();
    await act(async () => {
      bridge.callsOf("generate_playlist")[0].resolve({
        id: "p1",
        name: "Peak set",
        track_ids: [],
        tracks: Array.from({ length: 12 }, (_, i) => track(i)),
        reasoning: "line one\nline two",
        usage: { input_tokens: 0, output_tokens: 0 },
        engine: "codex",
      });
      await flush();
    });
    expect(screen.getByText("12 tracks · 60:00 total")).toBeInTheDocument();
    expect(document.querySelector("[data-result-footer]")?.textContent).toBe("via Codex");
    expect(bridge.callsOf("get_settings")).toHaveLength(2); // again when the finish time changed
  });

  it("shows a failed generation under the form and hides Chat for the API engine", async () => {
    bridge.autoAnswer("get_settings", settings({ ai_provider_effective: "api" }));
    render(<AiBuilderPage />);
    await act(flush);
    expect(screen.queryByRole("button", { name: "Chat in Terminal" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Generate playlist" }));
    fireEvent.click(screen.getByRole("button", { name: /^Cancel/ }));
    expect(bridge.callsOf("cancel_ai")).toHaveLength(1);
    await act(async () => {
      bridge.callsOf("generate_playlist")[0].reject("generation cancelled");
      await flush();
    });
    expect(screen.getByRole("alert")).toHaveTextContent("generation cancelled");
    expect(screen.getByText("Your generated set will appear here.")).toBeInTheDocument();
  });
});

describe("AI Builder without an engine", () => {
  it("offers the way to Settings and no chat", async () => {
    bridge.autoAnswer("get_settings", settings({ ai_provider_effective: null, codex_cli_path: null }));
    render(<AiBuilderPage />);
    expect(document.querySelector("[data-no-engine]")).toBeNull(); // not before the settings arrive
    await act(flush);
    expect(document.querySelector("[data-no-engine]")).toHaveTextContent(
      "No AI engine found. Install Claude Code or Codex (uses the subscription you already have), or add an API key. Open Settings.",
    );
    expect(screen.getByText("Set up AI engine")).toHaveAttribute("href", "/settings");
    expect(screen.queryByRole("button", { name: "Chat in Terminal" })).toBeNull();
    expect(screen.getByText("Brief the AI and hit Generate.")).toBeInTheDocument();
  });
});

describe("AI History page", () => {
  const row = (p: Partial<PlaylistRow>): PlaylistRow => ({
    id: "p",
    name: "Set",
    gig_type: null,
    mood: null,
    duration_min: 60,
    bpm_min: 120,
    bpm_max: 128,
    created_at: null,
    ai_reasoning: null,
    track_ids: ["a", "b"],
    exported_xml_path: null,
    ...p,
  });

  it("describes a playlist, leaving null numbers empty", () => {
    expect(historyDescription(row({}))).toBe("2 tracks · 60min · 120–128 BPM · created never");
    expect(historyDescription(row({ duration_min: null, bpm_max: null }))).toBe("2 tracks · min · 120– BPM · created never");
  });

  it("exports and reloads the list; a row without reasoning shows no path", async () => {
    bridge.autoAnswer("list_playlists", { playlists: [row({ id: "x", exported_xml_path: "/e/x.xml" })] });
    render(<AiHistoryPage />);
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "Re-export" }));
    expect(screen.getByRole("button", { name: "Re-export" })).toBeDisabled();
    expect(bridge.callsOf("export_playlist")[0].args).toStrictEqual({ id: "x" });
    await act(async () => {
      bridge.callsOf("export_playlist")[0].resolve({ out_path: "/e/x.xml", track_count: 2 });
      await flush();
    });
    expect(bridge.callsOf("list_playlists")).toHaveLength(2);
    expect(screen.queryByText("/e/x.xml")).toBeNull();
  });
});

describe("Settings page", () => {
  it("saves a trimmed key, empties the field and never shows the key again", async () => {
    bridge.autoAnswer("get_settings", settings());
    render(<SettingsPage />);
    await act(flush);
    const field = screen.getByLabelText("Anthropic API key") as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(field.placeholder).toBe("sk-ant-...");
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    fireEvent.change(field, { target: { value: "   " } });
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    fireEvent.change(field, { target: { value: "  sk-ant-secret-123  " } });
    bridge.autoAnswer("get_settings", settings({ has_anthropic_key: true, anthropic_key_source: "stored" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(bridge.callsOf("set_anthropic_key")[0].args).toStrictEqual({ req: { apiKey: "sk-ant-secret-123" } });
    await act(async () => {
      bridge.callsOf("set_anthropic_key")[0].resolve(null);
      await flush();
    });
    expect(field.value).toBe("");
    expect(field.placeholder).toBe("•••••••••••••••• (saved)");
    expect(screen.getByText("Saved.")).toBeInTheDocument();
    expect(screen.getByText("Stored locally")).toBeInTheDocument();
    expect(document.body.innerHTML).not.toContain("secret-123");
  });

  it("asks before clearing and does nothing on Cancel", async () => {
    bridge.autoAnswer("get_settings", settings({ has_anthropic_key: true, anthropic_key_source: "env" }));
    render(<SettingsPage />);
    await act(flush);
    expect(screen.getByText("From env")).toBeInTheDocument();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(confirm).toHaveBeenCalledWith(
      "Clear the stored Anthropic API key? AI playlist generation will stop working until you set a new one.",
    );
    expect(bridge.callsOf("set_anthropic_key")).toHaveLength(0);
    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(bridge.callsOf("set_anthropic_key")[0].args).toStrictEqual({ req: { apiKey: "" } });
  });

  it("saves an engine choice that is not set up, and shows what get_settings lacks on failure", async () => {
    render(<SettingsPage />);
    await act(async () => {
      bridge.callsOf("get_settings")[0].reject("keychain: locked");
      await flush();
    });
    expect(screen.getByText("No engine found")).toBeInTheDocument();
    expect(screen.getByText("Not set")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Claude Code" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Codex" })).toBeDisabled();
    expect(document.querySelectorAll("[data-engine-hint]")[2]).toHaveTextContent("Uses your ChatGPT plan · not set up");
    bridge.autoAnswer("get_settings", settings({ ai_provider: "codex", codex_cli_path: null, ai_provider_effective: null }));
    fireEvent.click(document.querySelector('[data-engine-choice="codex"]')!);
    expect(bridge.callsOf("set_ai_provider")[0].args).toStrictEqual({ req: { provider: "codex" } });
    await act(async () => {
      bridge.callsOf("set_ai_provider")[0].resolve(null);
      await flush();
    });
    expect(document.querySelector('[data-engine-choice="codex"]')).toHaveAttribute("aria-pressed", "true");
  });
});
