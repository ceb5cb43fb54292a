/*
 * Runs library commands against a real application object whose surroundings are faked. A test
 * first plans a script's output, then sends a command through call() or ok(), which block until
 * the dispatcher's callback delivers the answer, and finally inspects the files the script left or
 * the database. Script plans and traces are files in the project's python folder, named after the
 * script without its extension. Database helpers take the application's own lock for each query,
 * so they must not be called while the test already holds it.
 */
#pragma once

// Shared set-up of the library command tests: the real setup step and dispatcher with a
// home folder, a fake pgrep first on PATH, and the fake reader and writer scripts in the
// project root. Results are read as raw JSON text so that field order can be checked.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "db/db_state.hpp"
#include "lib/dispatch.hpp"
#include "testing/test_app.hpp"

namespace tracklume::test {

inline std::filesystem::path library_fixtures() {
    return std::filesystem::path(TRACKLUME_FIXTURES_DIR) / "library";
}

inline std::string path_with_fake_pgrep() {
    const char* old = std::getenv("PATH");
    return (library_fixtures() / "bin").string() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
}

// A raw answer: the result or error exactly as the dispatcher wrote it.
struct RawAnswer {
    bool ok;
    std::string text;
    nlohmann::json value() const { return nlohmann::json::parse(text); }
    // On a success this returns a marker holding the result and does not throw, so a comparison
    // with the expected error fails with readable text.
    std::string error() const {
        return ok ? std::string("<no error: ") + text + ">" : value().get<std::string>();
    }
};

class LibraryTest : public ::testing::Test {
  protected:
    LibraryTest() {
        // The members are already built when this body runs, so app_ has a root and python_dir()
        // can be used.
        for (const char* script : {"rekordbox_reader.py", "playlist_xml_writer.py"}) {
            std::filesystem::copy_file(library_fixtures() / "fake_script.py", python_dir() / script,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }

    // Member order matters: the folder and both variables are in place before app_ is built.
    // Destruction runs in reverse, so the application is gone before the variables are restored
    // and the folder is removed.
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv path_env_{"PATH", path_with_fake_pgrep()};
    TestApp app_;

    std::filesystem::path python_dir() const { return app_.root().path() / "python"; }
    const std::filesystem::path& home() const { return home_.path(); }

    RawAnswer call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        // The callback shares ownership of the promise, so it stays valid wherever and whenever
        // the answer is delivered.
        auto promise = std::make_shared<std::promise<RawAnswer>>();
        auto fut = promise->get_future();
        bool handled = lib::dispatch(app_.app(), cmd, lib::Payload::from_json(std::move(args)),
                                     [promise](lib::Answer a) {
                                         promise->set_value({a.ok, a.json});
                                     });
        // An unknown command gets no callback, and waiting on the future would go wrong. The
        // message is dumped as a JSON string so that error() can read it like any other failure.
        if (!handled)
            return {false, nlohmann::json(lib::not_found_message(cmd)).dump()};
        return fut.get();
    }
    // Calls that must succeed: their parsed result.
    nlohmann::json ok(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        RawAnswer a = call(cmd, std::move(args));
        // Does not stop the test: after a failure the caller receives the parsed error value in
        // place of a result.
        EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
        return a.value();
    }

    // What a fake script does on its next run (see tests/fixtures/library).
    void script_prints(const std::string& script, const std::string& out, int exit_code = 0,
                       const std::string& err = "") {
        const std::string stem = std::filesystem::path(script).stem().string();
        write_file(python_dir() / (stem + ".out"), out);
        // All three files are written on every call, so an exit status or error output planned for
        // an earlier run cannot leak into this one.
        write_file(python_dir() / (stem + ".exit"), std::to_string(exit_code));
        write_file(python_dir() / (stem + ".stderr"), err);
    }
    void reader_prints(const std::string& out) { script_prints("rekordbox_reader.py", out); }
    void reader_prints(const nlohmann::json& doc) {
        script_prints("rekordbox_reader.py", doc.dump());
    }
    std::string script_stdin(const std::string& script) const {
        return read_file(python_dir() / (std::filesystem::path(script).stem().string() + ".stdin"));
    }
    bool script_ran(const std::string& script) const {
        return std::filesystem::exists(python_dir() /
                                       (std::filesystem::path(script).stem().string() + ".runs"));
    }

    // Direct access to the application's database.
    void sql(const std::string& batch) {
        auto g = app_.app().db->lock();
        g.conn().exec(batch.c_str());
    }
    // Rows of a query, each column as text ("NULL" for NULL, typeof prefix for numbers).
    std::vector<std::vector<std::string>> rows(const std::string& query) {
        auto g = app_.app().db->lock();
        db::Statement st = g.conn().prepare(query);
        std::vector<std::vector<std::string>> out;
        while (st.step()) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st.raw()); ++c) {
                switch (sqlite3_column_type(st.raw(), c)) {
                    case SQLITE_NULL:
                        row.emplace_back("NULL");
                        break;
                    case SQLITE_INTEGER:
                        // The prefix keeps the integer 5 ("i:5") apart from the text "5".
                        row.push_back("i:" + std::to_string(sqlite3_column_int64(st.raw(), c)));
                        break;
                    case SQLITE_FLOAT:
                        // std::to_string prints six decimals, so 124.5 becomes "r:124.500000".
                        row.push_back("r:" + std::to_string(sqlite3_column_double(st.raw(), c)));
                        break;
                    default:
                        // Text and blobs both land here. The length comes from SQLite, so a NUL
                        // inside the value does not cut it short.
                        row.emplace_back(
                            reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), c)),
                            static_cast<size_t>(sqlite3_column_bytes(st.raw(), c)));
                }
            }
            out.push_back(std::move(row));
        }
        return out;
    }
    std::string scalar(const std::string& query) {
        auto r = rows(query);
        // Numbers keep the prefix from rows(): a count of zero reads "i:0", while a query without
        // rows gives the marker.
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }
    // Every row of the tables a library command may touch, for before/after comparisons.
    std::string snapshot() {
        std::string out;
        for (const char* table :
             {"tracks", "playlists", "duplicate_clusters", "duplicate_members", "meta"}) {
            out += std::string("# ") + table + "\n";
            // Sorting by the first two columns makes two snapshots comparable whatever order the
            // rows are stored in. Each table is read under its own lock, so no command should be
            // writing meanwhile.
            for (const auto& row : rows(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2")) {
                for (const auto& cell : row)
                    out += cell + "|";
                out += "\n";
            }
        }
        return out;
    }
};

// A minimal valid reader document.
inline nlohmann::json library_doc(nlohmann::json tracks,
                                  nlohmann::json playlists = nlohmann::json::array()) {
    return {{"tracks", std::move(tracks)}, {"playlists", std::move(playlists)}, {"stats", nullptr}};
}

inline nlohmann::json playlist(const std::string& id, const std::string& name,
                               nlohmann::json track_ids, bool folder = false) {
    return {{"id", id},
            {"name", name},
            {"parent_id", nullptr},
            {"is_folder", folder},
            {"is_smart", false},
            {"seq", 1},
            {"track_ids", std::move(track_ids)},
            {"created_at", "2024-01-01"},
            {"updated_at", "2024-01-02"}};
}

}  // namespace tracklume::test
