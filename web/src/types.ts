// Records exchanged with the core. Result fields keep the core's snake_case names;
// argument keys are camelCase.

export interface SyncResult {
  tracks: number;
  playlists: number;
  deleted_tracks: number;
  deleted_playlists: number;
  ms: number;
}

export interface TracksQuery {
  q?: string;
  bpmMin?: number;
  bpmMax?: number;
  rating?: number;
  flag?: string;
  hasError?: boolean;
  sort?: TrackSort;
  dir?: "asc" | "desc";
  limit?: number;
  offset?: number;
}

export type TrackSort =
  | "bpm"
  | "title"
  | "artist"
  | "rating"
  | "play_count"
  | "date_added"
  | "length_sec"
  | "bitrate_kbps"
  | "integrated_lufs";

export interface TrackRow {
  id: string;
  title: string | null;
  artist: string | null;
  album: string | null;
  genre: string | null;
  bpm: number | null;
  key: string | null;
  rating: number;
  length_sec: number | null;
  bitrate_kbps: number | null;
  play_count: number;
  date_added: string | null;
  color: string | null;
  integrated_lufs: number | null;
  true_peak_db: number | null;
  /** The stored JSON text of the flag list, unparsed. */
  quality_flags: string | null;
  analyzed_at: string | null;
  analysis_error: string | null;
  path: string | null;
  artwork_path: string | null;
}

export interface TracksResponse {
  tracks: TrackRow[];
  total: number;
  limit: number;
  offset: number;
}

export interface Counts {
  tracks: number;
  analyzed: number;
  playlists: number;
  dup_clusters: number;
  ai_playlists: number;
}

export interface HistBucket {
  bucket: number;
  n: number;
}

export interface StatsResponse {
  counts: Counts;
  flag_counts: Record<string, number>;
  bpm_hist: HistBucket[];
  lufs_hist: HistBucket[];
  last_sync_at: string | null;
  last_analyze_at: string | null;
  last_dup_at: string | null;
}

export interface RbPlaylistRow {
  id: string;
  name: string;
  parent_id: string | null;
  is_folder: number;
  track_count: number;
  duplicate_loser_count: number;
  low_bitrate_count: number;
  clipping_count: number;
  truncated_count: number;
  low_loudness_count: number;
}

export interface RbPlaylistsResponse {
  playlists: RbPlaylistRow[];
}

export interface AffectedPlaylist {
  track_id: string;
  playlist_id: string;
  playlist_name: string;
}

export interface RekordboxStatus {
  running: boolean;
}

export interface BackupResult {
  backup_dir: string;
  copied: string[];
  bytes: number;
}

export interface BackupEntry {
  dir: string;
  name: string;
  created_at: string;
  size_bytes: number;
}

export interface AdHocExportResult {
  out_path: string;
  track_count: number;
}

export interface AnalyzeReq {
  trackIds?: string[];
  scope?: "unanalyzed" | "all" | "selected" | string;
  limit?: number;
}

export interface AnalyzeResult {
  total: number;
  ok: number;
  errors: number;
}

/** Payload of the "analyze-progress" event. */
export interface AnalyzeProgress {
  id: string;
  ok: number;
  errors: number;
  total: number;
  flags: string[] | null;
  lufs: number | null;
  error: string | null;
}

export type DupMode = "fast" | "deep" | string;

export interface DupRunResult {
  mode: string;
  total_tracks: number;
  metadata_candidates: number;
  clusters: number;
  fingerprinted: number;
  skipped_missing: number;
}

/** Payload of the "dup-progress" event. */
export interface DupProgress {
  stage: string;
  done: number;
  total: number;
}

export interface MemberRow {
  cluster_id: string;
  track_id: string;
  similarity: number;
  is_keeper: number;
  reason: string;
  title: string | null;
  artist: string | null;
  bpm: number | null;
  key: string | null;
  length_sec: number | null;
  bitrate_kbps: number | null;
  actual_bitrate_kbps: number | null;
  analyzed_at: string | null;
  filesize_bytes: number | null;
  path: string | null;
}

export interface ClusterRow {
  cluster_id: string;
  confidence: number;
  method: string;
  keep_track_id: string;
  auto_keep_track_id: string;
  user_keep_track_id: string | null;
  ignored: number;
  members: MemberRow[];
}

export interface ClustersResponse {
  clusters: ClusterRow[];
}

export interface SwapPlanPreviewItem {
  playlist_id: string;
  playlist_name: string;
  original_count: number;
  swapped_count: number;
}

export interface SwapPlanPreview {
  items: SwapPlanPreviewItem[];
  total_swaps: number;
  trash_count: number;
}

export interface SwapPlanResult {
  out_path: string;
  playlists_written: number;
  total_swaps: number;
  trash_count: number;
}

export type Provider = "claude" | "codex" | "api";
export type ProviderPreference = "auto" | Provider;

export interface GenerateReq {
  gigType: string;
  roomSize?: string;
  mood: string;
  durationMin: number;
  bpmMin?: number;
  bpmMax?: number;
  energyCurve?: string;
  brief?: string;
  avoidRecent?: boolean;
  mustIncludeIds?: string[];
  model?: string;
}

export interface LiteTrack {
  id: string;
  title: string | null;
  artist: string | null;
  album: string | null;
  bpm: number | null;
  key: string | null;
  genre: string | null;
  rating: number;
  play_count: number;
  length_sec: number | null;
  integrated_lufs: number | null;
}

export interface Usage {
  input_tokens: number;
  output_tokens: number;
  cache_creation_input_tokens: number | null;
  cache_read_input_tokens: number | null;
}

export interface GenerateResponse {
  id: string;
  name: string;
  track_ids: string[];
  tracks: LiteTrack[];
  reasoning: string;
  usage: Usage;
  engine: Provider;
}

export interface PlaylistRow {
  id: string;
  name: string;
  gig_type: string | null;
  mood: string | null;
  duration_min: number | null;
  bpm_min: number | null;
  bpm_max: number | null;
  created_at: string | null;
  ai_reasoning: string | null;
  track_ids: string[];
  exported_xml_path: string | null;
}

export interface PlaylistsResponse {
  playlists: PlaylistRow[];
}

export interface ExportResult {
  out_path: string;
  track_count: number;
}

export interface SettingsState {
  has_anthropic_key: boolean;
  anthropic_key_source: "env" | "stored" | "none";
  ai_provider: string;
  ai_provider_effective: Provider | null;
  claude_cli_path: string | null;
  codex_cli_path: string | null;
}
