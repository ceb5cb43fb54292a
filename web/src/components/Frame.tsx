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

export function Frame({ children }: { children: ReactNode }) {
  const [scrollEl, setScrollEl] = useState<HTMLElement | null>(null);
  const path = usePath();
  useEffect(() => {
    scrollEl?.scrollTo?.({ top: 0 });
  }, [path, scrollEl]);
  return (
    <div className="flex h-screen w-screen overflow-hidden bg-background text-foreground">
      <Sidebar />
      <main
        ref={setScrollEl}
        className="relative flex-1 overflow-y-auto"
      >
        <div className="h-9 w-full select-none" data-drag-region onMouseDown={onDragRegionMouseDown} />
        <RekordboxBanner />
        <ScrollContext.Provider value={scrollEl}>
          <div className="mx-auto w-full max-w-[80rem] px-8 pb-8 pt-2">{children}</div>
        </ScrollContext.Provider>
      </main>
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
