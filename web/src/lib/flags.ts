import type { BadgeVariant } from "../components/Badge";

/** The flag words of a track's stored `quality_flags` text; nothing when absent or unreadable. */
export function parseFlags(text: string | null | undefined): string[] {
  if (!text) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v.filter((w): w is string => typeof w === "string") : [];
  } catch {
    return [];
  }
}

/** A flag word as shown: underscores become blanks. */
export function flagLabel(word: string): string {
  return word.replaceAll("_", " ");
}

/** Badge colour of a flag word: the first rule that fits wins. */
export function flagVariant(word: string): BadgeVariant {
  if (word.includes("clipping") || word.includes("very_low") || word.includes("very_hot")) return "danger";
  if (word.includes("low_bitrate") || word.includes("low_loudness")) return "warn";
  if (word === "short_clip") return "muted";
  return "info";
}

/** Flag words with their counts, highest count first. */
export function sortedFlagCounts(counts: Record<string, number>): Array<[string, number]> {
  return Object.entries(counts).sort((a, b) => b[1] - a[1]);
}