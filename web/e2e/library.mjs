// Generated rekordbox libraries for the browser tests.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// A 1×1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

/**
 * `n` tracks in all. Every title holds an "a" ("Track …"); every 100th is "Abyss …" and so also
 * matches "ab". Two tracks carry the only rating 5, so they lead the default order: one
 * with an artwork file that exists, one whose artwork file is gone.
 */
export function bigLibrary(n, rekordboxDir) {
  const share = join(rekordboxDir, "share", "PIONEER", "Artwork");
  mkdirSync(share, { recursive: true });
  const artOk = join(share, "art-ok.png");
  writeFileSync(artOk, PNG);
  const tracks = [];
  for (let i = 0; i < n - 2; i++) {
    const id = `t${String(i).padStart(5, "0")}`;
    tracks.push({
      id,
      title: i % 100 === 0 ? `Abyss ${i}` : `Track ${i}`,
      artist: `Artist ${i % 37}`,
      album: null,
      genre: "House",
      bpm: 90 + ((i * 7) % 600) / 10, // 90.0 … 149.9
      key: `${(i % 12) + 1}A`,
      rating: i % 5,
      length_sec: 120 + (i % 300),
      bitrate_kbps: i % 3 === 0 ? 320 : 256,
      play_count: i % 9,
      path: `/music/${id}.mp3`,
    });
  }
  tracks.push(
    { id: "art-ok", title: "Artwork Present", artist: "Pictured", bpm: 128, rating: 5, artwork_path: artOk, path: "/music/art-ok.mp3" },
    { id: "art-gone", title: "Artwork Missing", artist: "Pictured", bpm: 126, rating: 5, artwork_path: join(share, "deleted.png"), path: "/music/art-gone.mp3" },
  );
  const playlists = [
    { id: "p1", name: "Warm-up", is_folder: false, is_smart: false, track_ids: ["t00001", "t00002"], created_at: "2026-01-01", updated_at: "2026-01-01" },
    { id: "p2", name: "Peak", is_folder: false, is_smart: false, track_ids: ["art-ok"], created_at: "2026-01-01", updated_at: "2026-01-01" },
    { id: "f1", name: "Gigs", is_folder: true, is_smart: false, track_ids: [], created_at: "2026-01-01", updated_at: "2026-01-01" },
  ];
  return { dump: { tracks, playlists, stats: null }, total: tracks.length, abyss: Math.ceil((n - 2) / 100) };
}
