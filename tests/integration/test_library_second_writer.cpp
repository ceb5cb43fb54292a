// A second process writing cache.db (the chat's MCP server) while the application imports:
// the application waits for the other writer's transaction instead of failing, and its import
// holds the write lock from its first statement, so no commit of the other writer can land
// between the import's reads and its writes.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "integration/library_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;
using test::library_doc;

namespace {

json track(const std::string& id) {
    return {{"id", id}, {"title", "T " + id}};
}

// A connection of its own to the application's file, as another process would have.
class OtherWriter {
  public:
    explicit OtherWriter(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path;
        }
    }
    ~OtherWriter() { sqlite3_close_v2(db_); }
    OtherWriter(const OtherWriter&) = delete;
    OtherWriter& operator=(const OtherWriter&) = delete;

    // SQLite's result code; no busy handler, so a held lock answers SQLITE_BUSY at once.
    int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  private:
    sqlite3* db_ = nullptr;
};

class SecondWriter : public test::LibraryTest {
  protected:
    std::string db_file() {
        auto g = app_.app().db->lock();
        return sqlite3_db_filename(g.conn().raw(), "main");
    }
};

}  // namespace

TEST_F(SecondWriter, TheImportWaitsForAnotherWritersTransaction) {
    reader_prints(library_doc(json::array({track("t1")})));
    ok("sync_rekordbox");
    std::filesystem::remove(python_dir() / "rekordbox_reader.runs");
    reader_prints(library_doc(json::array({track("t1"), track("t2")})));

    OtherWriter other(db_file());
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(other.exec("INSERT INTO ai_playlists (id, name) VALUES ('mcp1', 'Saved by chat')"),
              SQLITE_OK);
    auto sync = std::async(std::launch::async, [&] { return call("sync_rekordbox"); });
    // The other transaction ends only after the import has read its document and so has
    // reached the database (or would have failed there without waiting).
    while (!script_ran("rekordbox_reader.py")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);

    test::RawAnswer a = sync.get();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value()["tracks"], 2);
    EXPECT_EQ(rows("SELECT id FROM tracks ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"t1"}, {"t2"}}));
    EXPECT_EQ(scalar("SELECT name FROM ai_playlists"), "Saved by chat");
}

namespace {

// At the import's first row read: another process tries to commit a write.
struct MidImportWrite {
    OtherWriter* other;
    int rc = -1;
};

int at_first_row(unsigned /*kind*/, void* ctx, void* /*stmt*/, void* /*unused*/) {
    auto* w = static_cast<MidImportWrite*>(ctx);
    if (w->rc == -1) {
        w->rc = w->other->exec("INSERT INTO meta (key, value) VALUES ('mcp_write', 'x')");
    }
    return 0;
}

}  // namespace

TEST_F(SecondWriter, NoOtherCommitLandsBetweenTheImportsReadsAndWrites) {
    reader_prints(library_doc(json::array({track("t1")})));
    ok("sync_rekordbox");
    reader_prints(library_doc(json::array({track("t2")})));

    OtherWriter other(db_file());
    MidImportWrite write{&other};
    {
        auto g = app_.app().db->lock();
        sqlite3_trace_v2(g.conn().raw(), SQLITE_TRACE_ROW, at_first_row, &write);
    }
    test::RawAnswer a = call("sync_rekordbox");
    {
        auto g = app_.app().db->lock();
        sqlite3_trace_v2(g.conn().raw(), 0, nullptr, nullptr);
    }
    // The import already held the write lock when it read its first row: the other writer
    // was told to wait, and the import itself went through.
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(write.rc, SQLITE_BUSY);
    EXPECT_EQ(rows("SELECT id FROM tracks"), (std::vector<std::vector<std::string>>{{"t2"}}));
    EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'mcp_write'"), "<none>");
}
