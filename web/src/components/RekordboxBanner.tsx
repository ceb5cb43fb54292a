import { TriangleAlert } from "lucide-react";
import { rekordboxStore, useStore } from "../stores";

export function RekordboxBanner() {
  const { running } = useStore(rekordboxStore);
  if (!running) return null;
  return (
    <div
      role="status"
      data-rekordbox-banner
      className="flex items-center gap-2 border-b border-amber-500/30 bg-amber-500/10 px-8 py-2 text-sm text-amber-300"
    >
      <TriangleAlert className="size-4 shrink-0" aria-hidden />
      <p>
        <strong className="font-semibold">Rekordbox is open.</strong> Sync from Rekordbox won't work while it has{" "}
        <code className="font-mono">master.db</code> locked. Quit Rekordbox (⌘Q) to refresh your library data.
      </p>
    </div>
  );
}
