/*
 * Builds a library document as JSON text and can load it into a database, so that several
 * benchmarks measure against the same data. generate_library_dump writes the tracks first and then
 * playlists that pick from the same id range, one object at a time into a single string.
 * import_generated_library takes that text through the parse, id and import calls. The random
 * numbers start from a fixed seed, so adding, dropping or moving a draw changes the values that
 * come after it.
 */
#pragma once

// A generated rekordbox library for the library benchmarks: 100,000 tracks with every
// field the reader prints, and 2,000 playlists of 100 entries.

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/library/library_dump.hpp"
#include "commands/library/library_import.hpp"
#include "db/sqlite.hpp"

namespace tracklume::bench {

inline constexpr int kTracks = 100000;
inline constexpr int kPlaylists = 2000;
inline constexpr int kEntries = 100;

// Every 20th track carries the word "Needle" in its title: 5,000 matches for a search.
inline std::string generate_library_dump(int tracks = kTracks, int playlists = kPlaylists) {
    std::mt19937_64 rng(42);
    // Gives 0 to n - 1, so n has to be above zero.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    static const char* kGenres[] = {"House", "Techno",      "Deep House",
                                    "Disco", "Drum & Bass", "Ambient"};
    static const char* kKeys[] = {"1A", "2A", "8A", "8B", "11B", "5A"};
    std::string out;
    // Room for about 73 MB at the default sizes (100,000 * 700 + 2,000 * 1,500), which spares
    // repeated copying as the text grows. It is an estimate, not a limit.
    out.reserve(static_cast<size_t>(tracks) * 700 + static_cast<size_t>(playlists) * 1500);
    out += "{\"tracks\":[";
    for (int i = 0; i < tracks; ++i) {
        if (i > 0)
            out += ',';
        nlohmann::ordered_json t;
        // Ids are consecutive from 10000000. The swap plan benchmark works out its cluster members
        // from this base, so it must not change alone.
        std::string id = std::to_string(10000000 + i);
        t["id"] = id;
        t["title"] =
            (i % 20 == 0 ? "Needle in the Groove " : "Track Title Number ") + std::to_string(i);
        t["artist"] = "Artist " + std::to_string(pick(5000));
        t["album"] = "Album " + std::to_string(pick(20000));
        t["genre"] = kGenres[pick(6)];
        t["label"] = "Label " + std::to_string(pick(800));
        // Every third track has a remixer and the others a null, so optional fields occur in both
        // forms. Only those tracks draw a number here.
        t["remixer"] =
            i % 3 == 0 ? nlohmann::ordered_json("Remixer " + std::to_string(pick(900))) : nullptr;
        t["composer"] = nullptr;
        // Hundredths of a BPM from 60.00 to 219.99: a draw of 6800 gives 128.00.
        t["bpm"] = 60.0 + static_cast<double>(pick(16000)) / 100.0;
        t["key"] = kKeys[pick(6)];
        t["rating"] = pick(6);
        t["color"] = pick(4) == 0 ? nlohmann::ordered_json("Pink") : nullptr;
        t["color_id"] = pick(9);
        // The quotes need escaping in JSON and the dash takes several bytes in UTF-8, so the
        // reader also meets text that is not plain ASCII.
        t["comment"] = "Comment for track " + std::to_string(i) + " — \"quoted\"";
        t["length_sec"] = 120 + pick(480);
        t["bitrate_kbps"] = pick(2) ? 320 : 1411;
        t["sample_rate"] = 44100;
        t["bit_depth"] = 16;
        t["filesize_bytes"] = 5000000 + pick(50000000);
        t["file_type"] = 1 + pick(5);
        t["filename"] = "file_" + id + ".flac";
        t["path"] =
            "/Users/dj/Music/Library/Folder " + std::to_string(pick(300)) + "/file_" + id + ".flac";
        t["play_count"] = pick(100);
        // Months 1 to 9 and days 10 to 19 keep both parts two digits wide: draws of 2 and 7 give
        // 2024-03-17.
        t["date_added"] = "2024-0" + std::to_string(1 + pick(9)) + "-1" + std::to_string(pick(10));
        t["date_created"] = "2023-11-05";
        t["release_year"] = 1980 + pick(45);
        t["my_tags"] = nlohmann::ordered_json::array({"warm-up", "peak"});
        t["uuid"] = "c0ffee00-0000-4000-8000-" + std::to_string(100000000000 + i);
        t["hot_cues"] = pick(8);
        t["artwork_path"] =
            "/Users/dj/Library/Pioneer/rekordbox/share/PIONEER/Artwork/" + id + ".jpg";
        out += t.dump();
    }
    out += "],\"playlists\":[";
    for (int p = 0; p < playlists; ++p) {
        if (p > 0)
            out += ',';
        nlohmann::ordered_json pl;
        pl["id"] = "pl" + std::to_string(p);
        pl["name"] = "Playlist " + std::to_string(p);
        // Every 50th playlist is a folder at the top level and the parent of the 49 after it:
        // playlist 137 goes under pl100.
        pl["parent_id"] =
            p % 50 == 0 ? nullptr : nlohmann::ordered_json("pl" + std::to_string(p - p % 50));
        pl["is_folder"] = p % 50 == 0;
        pl["is_smart"] = false;
        pl["seq"] = p;
        auto ids = nlohmann::ordered_json::array();
        // Tracks are drawn with repetition, so a playlist can hold the same one twice.
        for (int e = 0; e < kEntries; ++e)
            ids.push_back(std::to_string(10000000 + pick(tracks)));
        pl["track_ids"] = ids;
        pl["created_at"] = "2024-01-01T00:00:00";
        pl["updated_at"] = "2024-06-01T00:00:00";
        out += pl.dump();
    }
    out += "],\"stats\":{\"tracks\":" + std::to_string(tracks) + "}}";
    return out;
}

// The generated library imported through the command's own code (set-up, not timed).
inline void import_generated_library(const db::Connection& conn) {
    const commands::LibraryDump dump = commands::parse_library_dump(generate_library_dump());
    const commands::DumpIds ids = commands::dump_ids(dump);
    commands::import_library(conn, dump, ids);
}

}  // namespace tracklume::bench
