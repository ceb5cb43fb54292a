import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { usePath } from "../router";
import { onDragRegionMouseDown } from "./dragRegion";
import { RekordboxBanner } from "./RekordboxBanner";
import { Sidebar } from "./Sidebar";

/** The element that scrolls the page content (the main area). */
const ScrollContext = createContext<HTMLElement | null>(null);

export function useScrollElement(): HTMLElement | null {
  return useContext(ScrollContext);
}

/**
 * A layer over the top of the main area that does not scroll with it: what a page pins
 * there (the Library's column headers) is painted apart from the scrolled content, however
 * long that content is.
 */
const PinContext = createContext<HTMLElement | null>(null);

export function usePinLayer(): HTMLElement | null {
  return useContext(PinContext);
}

export function Frame({ children }: { children: ReactNode }) {
  const [scrollEl, setScrollEl] = useState<HTMLElement | null>(null);
  const [pinEl, setPinEl] = useState<HTMLElement | null>(null);
  const path = usePath();
  useEffect(() => {
    scrollEl?.scrollTo?.({ top: 0 });
  }, [path, scrollEl]);
  return (
    <div className="flex h-screen w-screen overflow-hidden bg-background text-foreground">
      <Sidebar />
      <div className="relative min-w-0 flex-1">
        <main ref={setScrollEl} className="relative h-full overflow-y-auto">
          <div className="h-9 w-full select-none" data-drag-region onMouseDown={onDragRegionMouseDown} />
          <RekordboxBanner />
          <ScrollContext.Provider value={scrollEl}>
            <PinContext.Provider value={pinEl}>
              <div className="mx-auto w-full max-w-[80rem] px-8 pb-8 pt-2">{children}</div>
            </PinContext.Provider>
          </ScrollContext.Provider>
        </main>
        <div ref={setPinEl} className="pointer-events-none absolute inset-x-0 top-0 z-20" data-pin-layer />
      </div>
    </div>
  );
}

export function PageHeader({ title, subtitle, actions }: { title: ReactNode; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="mb-6 flex flex-wrap items-start justify-between gap-4">
      <div className="min-w-0">
        <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
        {subtitle != null ? <p className="mt-1 text-sm text-muted-foreground">{subtitle}</p> : null}
      </div>
      {actions != null ? <div className="flex items-center gap-2">{actions}</div> : null}
    </header>
  );
}
