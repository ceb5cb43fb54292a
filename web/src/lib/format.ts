/** m:ss of a number of seconds; "—" when absent or 0. */
export function fmtDuration(sec: number | null | undefined): string {
  if (sec == null || !sec || !Number.isFinite(sec)) return "—";
  const whole = Math.floor(sec);
  const m = Math.floor(whole / 60);
  const s = whole % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}

// RFC 3339 as the core writes it (any fraction length, "Z" or an offset).
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):?(\d{2}))?$/;

/** Milliseconds since the epoch of a date text, or NaN. */
export function parseTime(text: string): number {
  const m = RFC3339.exec(text.trim());
  if (m) {
    const [, y, mo, d, h, mi, s, frac, z, sign, oh, om] = m;
    const ms = frac ? Number((frac + "00").slice(0, 3)) : 0;
    const local = !z && !sign;
    if (local) return new Date(+y, +mo - 1, +d, +h, +mi, +s, ms).getTime();
    let t = Date.UTC(+y, +mo - 1, +d, +h, +mi, +s, ms);
    if (sign) t -= (sign === "-" ? -1 : 1) * (+oh * 60 + +om) * 60000;
    return t;
  }
  return Date.parse(text);
}

/** How long ago a time was: "never", "just now", "5m ago", "3h ago", "2d ago"; unparsable text unchanged. */
export function fmtRelative(text: string | null | undefined, now: number = Date.now()): string {
  if (text == null || text === "") return "never";
  const t = parseTime(text);
  if (Number.isNaN(t)) return text;
  const age = (now - t) / 1000;
  if (age < 60) return "just now";
  if (age < 3600) return `${Math.floor(age / 60)}m ago`;
  if (age < 86400) return `${Math.floor(age / 3600)}h ago`;
  return `${Math.floor(age / 86400)}d ago`;
}

/** `done` of `total` as a whole percentage; 0 while total is 0. */
export function percentOf(done: number, total: number): number {
  return total > 0 ? Math.round((done / total) * 100) : 0;
}

export const AI_ENGINE_LABEL: Record<string, string> = {
  claude: "Claude Code",
  codex: "Codex",
  api: "Anthropic API",
};
