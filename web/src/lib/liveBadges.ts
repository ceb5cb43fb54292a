import type { AiState } from "../stores/aiStore";
import type { DupState } from "../stores/dupStore";
import type { ScanState } from "../stores/scanStore";
import { dupPercent } from "./duplicates";
import { scanPercent } from "./scans";

/** Label of the Scans entry's badge, or null when no analysis runs. */
export function scanBadge(s: ScanState): string | null {
  if (!s.scanning) return null;
  return `${scanPercent(s.ok, s.errors, s.total)}%`;
}

/** Label of the Duplicates entry's badge, or null when no scan runs. */
export function dupBadge(s: DupState): string | null {
  if (!s.scanning) return null;
  const pct = dupPercent(s.done, s.total);
  return pct > 0 ? `${pct}%` : "…";
}

/** Label of the AI Builder entry's badge, or null when nothing is being generated. */
export function aiBadge(s: AiState): string | null {
  return s.generating ? "…" : null;
}
