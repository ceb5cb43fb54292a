import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FlagBadges, fitBadges } from "./FlagBadges";

describe("fitBadges", () => {
  // widths, available, "+N" width → badges shown (two lines, 4 px apart)
  const cases: Array<[string, number[], number, number, number]> = [
    ["nothing", [], 100, 20, 0],
    ["all on one line", [30, 30, 30], 100, 20, 3],
    ["wrapping onto the second line", [60, 60, 60], 130, 20, 3],
    ["a third line needed: room kept for +N", [60, 60, 60, 60, 60], 130, 20, 3],
    ["the +N badge itself needs the room of one more", [60, 60, 60, 60, 60], 124, 60, 3],
    ["a badge wider than the line is cut to it", [500, 40], 100, 20, 2],
    ["only +N fits beside nothing", [90, 90, 90], 90, 20, 1],
  ];
  it.each(cases)("%s", (_name, widths, available, plus, shown) => {
    expect(fitBadges(widths, available, plus)).toBe(shown);
  });
});

describe("FlagBadges", () => {
  afterEach(() => vi.restoreAllMocks());

  it("shows every flag once, with its variant, and no +N when nothing is measured", () => {
    render(<FlagBadges flags={["clipping_risk", "short_clip"]} />);
    expect(screen.getByText("clipping risk")).toHaveAttribute("data-variant", "danger");
    expect(screen.getByText("short clip")).toHaveAttribute("data-variant", "muted");
    const more = document.querySelector("[data-flag-more]");
    expect(more).toHaveAttribute("aria-hidden", "true");
    expect(more).toHaveTextContent(/^$/);
  });

  it("sums up what does not fit as +N with every flag in its tooltip", () => {
    // A 150 px cell; each badge 8 px a character.
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(150);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const text = this.textContent || this.getAttribute("data-label") || "";
      return { width: text.length * 8 } as DOMRect;
    });
    const flags = ["clipping_risk", "low_bitrate", "very_low_loudness", "short_clip", "fake_lossless", "true_peak_over"];
    render(<FlagBadges flags={flags} />);
    const more = screen.getByRole("img", { name: /^4 more: / });
    expect(more).toHaveAttribute("data-label", "+4");
    expect(more).toHaveAttribute(
      "title",
      "clipping risk, low bitrate, very low loudness, short clip, fake lossless, true peak over",
    );
    const visible = Array.from(document.querySelectorAll("[data-flag-badge]:not([aria-hidden])"), (e) => e.textContent);
    expect(visible).toStrictEqual(["clipping risk", "low bitrate"]);
  });
});
