import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { settingsState as settings } from "../test/settings";
import { SettingsPage } from "./Settings";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

const WAITING = "Waiting for the keyring — it may be asking for its password…";
const NOT_ANSWERED =
  "The key store did not answer within 25 seconds (is the keyring locked and waiting for its password?)";

// Opens the page with real timers, then hands the clock to the test.
async function open(s = settings()) {
  bridge.autoAnswer("get_settings", s);
  render(<SettingsPage />);
  await act(flush);
  vi.useFakeTimers();
}

async function openWithKeyTyped(text: string) {
  await open();
  fireEvent.change(screen.getByLabelText("Anthropic API key"), { target: { value: text } });
}

describe("Settings page while the keyring does not answer", () => {
  it("says it is waiting, then ends with the key store's error and keeps the typed key", async () => {
    await openWithKeyTyped("sk-ant-slow");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    // A keyring that answers at once never shows the notice; a slow one does after a moment.
    expect(screen.queryByText(WAITING)).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    expect(screen.getByRole("status")).toHaveTextContent(WAITING);

    await act(async () => {
      bridge.callsOf("set_anthropic_key")[0].reject(NOT_ANSWERED);
      await vi.runOnlyPendingTimersAsync();
    });
    expect(screen.queryByText(WAITING)).toBeNull();
    expect(screen.getByText(NOT_ANSWERED)).toBeInTheDocument();
    expect((screen.getByLabelText("Anthropic API key") as HTMLInputElement).value).toBe("sk-ant-slow");
    expect(screen.getByRole("button", { name: "Save" })).toBeEnabled();
  });

  it("shows no waiting notice for a keyring that answers at once", async () => {
    await openWithKeyTyped("sk-ant-quick");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(async () => {
      bridge.callsOf("set_anthropic_key")[0].resolve(null);
      await vi.runOnlyPendingTimersAsync();
    });
    await act(async () => {
      vi.advanceTimersByTime(5000);
    });
    expect(screen.queryByText(WAITING)).toBeNull();
    expect(screen.getByText("Saved.")).toBeInTheDocument();
  });

  it("says it is waiting while a clear is held up too", async () => {
    await open(settings({ has_anthropic_key: true, anthropic_key_source: "stored" }));
    vi.spyOn(window, "confirm").mockReturnValue(true);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    expect(screen.getByRole("status")).toHaveTextContent(WAITING);
    await act(async () => {
      bridge.callsOf("set_anthropic_key")[0].reject(NOT_ANSWERED);
      await vi.runOnlyPendingTimersAsync();
    });
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByText(NOT_ANSWERED)).toBeInTheDocument();
  });
});
