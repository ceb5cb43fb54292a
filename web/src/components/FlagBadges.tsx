import { useLayoutEffect, useRef, useState } from "react";
import { cn } from "../lib/cn";
import { flagLabel, flagVariant } from "../lib/flags";
import { Badge } from "./Badge";

/** Blank between badges (gap-1) and the lines of badges a table row has room for. */
const GAP = 4;
const LINES = 2;

/**
 * How many badges of these widths fit on `lines` lines of `available` pixels, wrapping
 * like the flex box does. When not all fit, room is kept for a "+N" badge of `plusWidth`
 * after the last one shown. A badge wider than a line is cut to the line.
 */
export function fitBadges(widths: number[], available: number, plusWidth: number, lines = LINES, gap = GAP): number {
  const fits = (ws: number[]) => {
    let line = 1;
    let x = 0;
    for (const raw of ws) {
      const w = Math.min(raw, available);
      if (x > 0 && x + gap + w > available) {
        line += 1;
        x = w;
      } else {
        x += (x > 0 ? gap : 0) + w;
      }
    }
    return line <= lines;
  };
  if (fits(widths)) return widths.length;
  for (let k = widths.length - 1; k > 0; k--) {
    if (fits([...widths.slice(0, k), plusWidth])) return k;
  }
  return 0;
}

/**
 * A track's flag badges inside its table row: they wrap onto a second line, and what still
 * does not fit is summed up by a "+N" badge whose tooltip lists every flag. Every badge is
 * rendered once; those that do not fit stay out of the flow, invisible, so that their
 * widths can be measured again when the column's width changes.
 */
export function FlagBadges({ flags }: { flags: string[] }) {
  const boxRef = useRef<HTMLDivElement | null>(null);
  const [shown, setShown] = useState(flags.length);
  const key = flags.join("\n");

  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const fit = () => {
      const available = box.clientWidth;
      const widthOf = (el: Element | null) => el?.getBoundingClientRect().width ?? 0;
      const widths = Array.from(box.querySelectorAll("[data-flag-badge]"), widthOf);
      const plus = widthOf(box.querySelector("[data-flag-more]"));
      // No layout (nothing measured): show them all.
      setShown(available > 0 && widths.some((w) => w > 0) ? fitBadges(widths, available, plus) : widths.length);
    };
    fit();
    // The badges' widths change once the web font has loaded.
    let live = true;
    document.fonts?.ready.then(() => live && fit());
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(fit);
    ro?.observe(box);
    return () => {
      live = false;
      ro?.disconnect();
    };
  }, [key]);

  if (flags.length === 0) return null;
  const count = Math.min(shown, flags.length);
  const hidden = flags.length - count;
  const all = flags.map(flagLabel).join(", ");
  const away = "invisible absolute left-0 top-0";
  return (
    <div ref={boxRef} className="relative flex max-h-8 flex-wrap items-center gap-1 overflow-hidden" data-flags>
      {flags.map((w, i) => (
        <Badge
          key={`${w}-${i}`}
          variant={flagVariant(w)}
          className={cn("max-w-full truncate", i >= count && away)}
          aria-hidden={i >= count ? true : undefined}
          data-flag-badge
        >
          {flagLabel(w)}
        </Badge>
      ))}
      {/* Always there to be measured; its label is drawn from data-label, so that the
          cell's text is the flags alone. */}
      <Badge
        variant="default"
        className={cn("before:content-[attr(data-label)]", hidden === 0 && away)}
        title={hidden > 0 ? all : undefined}
        role={hidden > 0 ? "img" : undefined}
        aria-label={hidden > 0 ? `${hidden} more: ${all}` : undefined}
        aria-hidden={hidden === 0 ? true : undefined}
        data-label={`+${hidden > 0 ? hidden : flags.length}`}
        data-flag-more
      />
    </div>
  );
}
