import type { AiState } from "../stores/aiStore";
import type { DupState } from "../stores/dupStore";
import type { ScanState } from "../stores/scanStore";

/** Label of the Scans entry's badge, or null when no analysis runs. */
export function scanBadge(s: ScanState): string | null {
  if (!s.scanning) return null;
  if (s.total <= 0) return "0%";
  return `${Math.round(((s.ok + s.errors) / s.total) * 100)}%`;
}

/** Label of the Duplicates entry's badge, or null when no scan runs. */
export function dupBadge(s: DupState): string | null {
  if (!s.scanning) return null;
  const pct = s.total > 0 ? Math.round((s.done / s.total) * 100) : 0;
  return pct > 0 ? `${pct}%` : "…";
}

/** Label of the AI Builder entry's badge, or null when nothing is being generated. */
export function aiBadge(s: AiState): string | null {
  return s.generating ? "…" : null;
}
