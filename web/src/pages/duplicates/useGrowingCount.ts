import { createElement, useEffect, useRef, useState, type ReactNode } from "react";
import { useScrollElement } from "../../components/Frame";

/** Clusters rendered at first, and added each time the end of the list comes near. */
export const CLUSTER_STEP = 50;

/**
 * How many of `total` items to render: a first step, then one more step whenever the
 * returned sentinel comes within a screen of the visible part of the scrolling main area.
 * A long list so costs one step of work at a time, however many items it has.
 */
export function useGrowingCount(total: number): { shown: number; sentinel: ReactNode } {
  const [shown, setShown] = useState(CLUSTER_STEP);
  const ref = useRef<HTMLDivElement | null>(null);
  const root = useScrollElement();
  const more = shown < total;

  useEffect(() => {
    const el = ref.current;
    if (!more || !el || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setShown((n) => n + CLUSTER_STEP);
      },
      { root, rootMargin: "0px 0px 100% 0px" },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [more, root, shown]);

  return { shown, sentinel: more ? createElement("div", { ref, "aria-hidden": true, className: "h-px", "data-more-clusters": "" }) : null };
}
