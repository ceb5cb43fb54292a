// The gig brief of the AI Builder page and the request object it sends.
import type { GenerateReq, LiteTrack } from "../types";

export const GIG_TYPES = [
  "Warmup",
  "Opening",
  "Peak time",
  "Closing",
  "After-hours",
  "Cocktail bar",
  "Wedding",
  "Birthday",
  "Festival main",
  "Festival side",
  "Boat / Boat party",
  "Listening / Lounge",
  "Radio mix",
];

export const MOODS = [
  "Energetic",
  "Hypnotic",
  "Groovy",
  "Deep & dark",
  "Melodic & emotional",
  "Driving / techno",
  "Dreamy",
  "Vocal-led",
  "Tech-house bouncy",
  "Disco / nu-disco",
  "Afro / organic",
];

export const MODELS = [
  { value: "fast", label: "Fast" },
  { value: "smart", label: "Best" },
];

/** The form as the page holds it: the number fields as their texts. */
export interface BriefForm {
  gigType: string;
  roomSize: string;
  mood: string;
  durationMin: string;
  bpmMin: string;
  bpmMax: string;
  energyCurve: string;
  brief: string;
  model: string;
  avoidRecent: boolean;
}

export const INITIAL_BRIEF: BriefForm = {
  gigType: "Peak time",
  roomSize: "300-person club",
  mood: "Energetic",
  durationMin: "60",
  bpmMin: "120",
  bpmMax: "130",
  energyCurve: "Build steadily, peak around 75%, ease down at the end",
  brief: "",
  model: "fast",
  avoidRecent: false,
};

export const DEFAULT_DURATION_MIN = 60;

/** "Duration (min)": a whole number; empty (or unreadable) gives 60. */
export function readDuration(text: string): number {
  const t = text.trim();
  if (t === "") return DEFAULT_DURATION_MIN;
  const n = Number(t);
  return Number.isFinite(n) ? Math.trunc(n) : DEFAULT_DURATION_MIN;
}

/** "BPM min" / "BPM max": a decimal number; empty (or unreadable) gives 0. */
export function readBpm(text: string): number {
  const t = text.trim();
  if (t === "") return 0;
  const n = Number(t);
  return Number.isFinite(n) ? n : 0;
}

/** The request of `generate_playlist`: always all ten keys, never `mustIncludeIds`. */
export function briefRequest(f: BriefForm): Required<Omit<GenerateReq, "mustIncludeIds">> {
  return {
    gigType: f.gigType,
    roomSize: f.roomSize,
    mood: f.mood,
    durationMin: readDuration(f.durationMin),
    bpmMin: readBpm(f.bpmMin),
    bpmMax: readBpm(f.bpmMax),
    energyCurve: f.energyCurve,
    brief: f.brief,
    model: f.model,
    avoidRecent: f.avoidRecent,
  };
}

/** Whole seconds since `startedAt`; 0 when unknown. */
export function elapsedSeconds(startedAt: number | null, now: number): number {
  if (startedAt == null) return 0;
  return Math.max(0, Math.floor((now - startedAt) / 1000));
}

/** Sum of the tracks' lengths; an unknown length counts 0. */
export function totalLength(tracks: Pick<LiteTrack, "length_sec">[]): number {
  return tracks.reduce((s, t) => s + (typeof t.length_sec === "number" ? t.length_sec : 0), 0);
}
