// Command wrappers: the one way the pages reach the core. Every wrapper calls its
// command by its exact name with exactly the argument object the command reads.
// This is also the only module that touches the bridge object the shell injects.
import type { TracklumeBridge } from "./bridge";
import type {
  AdHocExportResult,
  AffectedPlaylist,
  AnalyzeProgress,
  AnalyzeReq,
  AnalyzeResult,
  BackupEntry,
  BackupResult,
  ClustersResponse,
  DupMode,
  DupProgress,
  DupRunResult,
  ExportResult,
  GenerateReq,
  GenerateResponse,
  PlaylistsResponse,
  ProviderPreference,
  Provider,
  RbPlaylistsResponse,
  RekordboxStatus,
  SettingsState,
  StatsResponse,
  SwapPlanPreview,
  SwapPlanResult,
  SyncResult,
  TracksQuery,
  TracksResponse,
} from "./types";

const NO_BRIDGE = "the application bridge is not available";

function bridge(): TracklumeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__TRACKLUME__;
}

/** Calls a command; rejects with the command's error text. */
export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw NO_BRIDGE;
  try {
    return (await b.invoke(cmd, args ?? {})) as T;
  } catch (e) {
    throw errorText(e);
  }
}

/** The text of a command failure as the pages show it. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Subscribes to an event of the core; returns the function that unsubscribes. */
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (payload) => handler(payload as T));
}

// --- library import and browsing ---
export const syncRekordbox = () => invoke<SyncResult>("sync_rekordbox");
export const getStats = () => invoke<StatsResponse>("get_stats");
export const getTracks = (query: TracksQuery = {}) => invoke<TracksResponse>("get_tracks", { query });
export const listRekordboxPlaylists = () => invoke<RbPlaylistsResponse>("list_rekordbox_playlists");
export const affectedPlaylists = (trackIds: string[]) =>
  invoke<AffectedPlaylist[]>("affected_playlists", { trackIds });
export const rekordboxStatus = () => invoke<RekordboxStatus>("rekordbox_status");
export const revealInFinder = (path: string) => invoke<null>("reveal_in_finder", { path });
export const backupRekordbox = () => invoke<BackupResult>("backup_rekordbox");
export const listBackups = () => invoke<BackupEntry[]>("list_backups");
export const exportTracksAsPlaylist = (name: string, trackIds: string[]) =>
  invoke<AdHocExportResult>("export_tracks_as_playlist", { name, trackIds });

// --- library health ---
export const analyzeTracks = (req: AnalyzeReq) => invoke<AnalyzeResult>("analyze_tracks", { req });
export const runDuplicates = (mode: DupMode = "fast") =>
  invoke<DupRunResult>("run_duplicates", { req: { mode } });
export const getDuplicates = () => invoke<ClustersResponse>("get_duplicates");
export const setClusterKeeper = (clusterId: string, trackId: string) =>
  invoke<null>("set_cluster_keeper", { clusterId, trackId });
export const clearClusterKeeper = (clusterId: string) => invoke<null>("clear_cluster_keeper", { clusterId });
export const setClusterIgnored = (clusterId: string, ignored: boolean) =>
  invoke<null>("set_cluster_ignored", { clusterId, ignored });
export const previewSwapPlan = () => invoke<SwapPlanPreview>("preview_swap_plan");
export const exportSwapPlan = () => invoke<SwapPlanResult>("export_swap_plan");

// --- cancellation ---
export const cancelAnalyze = () => invoke<null>("cancel_analyze");
export const cancelDuplicates = () => invoke<null>("cancel_duplicates");
export const cancelAi = () => invoke<null>("cancel_ai");

// --- AI playlists ---
export const generatePlaylist = (req: GenerateReq) => invoke<GenerateResponse>("generate_playlist", { req });
export const listPlaylists = () => invoke<PlaylistsResponse>("list_playlists");
export const exportPlaylist = (id: string) => invoke<ExportResult>("export_playlist", { id });
export const getSettings = () => invoke<SettingsState>("get_settings");
export const setAnthropicKey = (apiKey: string) => invoke<null>("set_anthropic_key", { req: { apiKey } });
export const setAiProvider = (provider: ProviderPreference) =>
  invoke<null>("set_ai_provider", { req: { provider } });
export const openAiChat = (provider?: Provider | null) =>
  invoke<string>("open_ai_chat", { req: { provider: provider ?? null } });

// --- progress events ---
export const onAnalyzeProgress = (handler: (p: AnalyzeProgress) => void) =>
  listen<AnalyzeProgress>("analyze-progress", handler);
export const onDupProgress = (handler: (p: DupProgress) => void) => listen<DupProgress>("dup-progress", handler);

// --- shell services ---
/** URL of a local file through the shell's local-file scheme. */
export function assetUrl(path: string): string {
  const b = bridge();
  return b ? b.convertFileSrc(path) : "tracklume-asset://localhost/" + encodeURIComponent(path);
}

export function startDragging(): void {
  bridge()?.window.startDragging().catch(() => {});
}

export function toggleMaximize(): void {
  bridge()?.window.toggleMaximize().catch(() => {});
}

export async function openUrl(url: string): Promise<void> {
  const b = bridge();
  if (!b) throw NO_BRIDGE;
  await b.openUrl(url);
}
