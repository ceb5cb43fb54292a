// list_playlists and export_playlist over stored AI playlists, with the fake writer script.

#include <gtest/gtest.h>

#include "integration/ai_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;

namespace {

class AiHistoryTest : public test::AiTest {
  protected:
    // The two tracks the tests point at: t1 has a bpm and t2 a NULL one. An id such as "gone"
    // names no row in this table.
    AiHistoryTest() {
        sql("INSERT INTO tracks (id, title, artist, bpm) VALUES ('t1', 'One', 'A', 120.0), "
            "('t2', 'Two', 'B', NULL)");
    }
    // Only the id is quoted here. The other three arguments go into the statement as SQL
    // expressions, so a caller passes "'text'" with its own quotes, or a bare NULL to store no
    // value. A single quote inside a value would end its literal early.
    void store(const std::string& id, const std::string& created, const std::string& name,
               const std::string& track_ids) {
        sql("INSERT INTO ai_playlists (id, created_at, name, gig_type, mood, duration_min, "
            "bpm_min, bpm_max, energy_curve, user_brief, ai_reasoning, track_ids) VALUES ('" +
            id + "', " + created + ", " + name + ", 'Club', 'Warm', 60, 120.5, NULL, 'up', 'b', " +
            "'why', " + track_ids + ")");
    }
    // Reads the column itself, so a test sees what the export stored without going through
    // list_playlists.
    std::string exported(const std::string& id) {
        return scalar("SELECT exported_xml_path FROM ai_playlists WHERE id = '" + id + "'");
    }
};

TEST_F(AiHistoryTest, ListsNewestFirstWithEveryField) {
    store("p9", "'2026-03-01T09:00:00+00:00'", "'Nine'", "'[\"t1\",\"t2\",\"t1\"]'");
    // Stored after p9 and with a fraction in its time. As text "p10" also sorts before "p9", so
    // the dates below are the only order that places all four rows.
    store("p10", "'2026-03-01T10:00:00.250+00:00'", "'Ten'", "'[]'");
    store("pnull", "NULL", "'No date'", "'not json'");
    store("pnone", "'2026-02-01T00:00:00+00:00'", "''", "NULL");
    test::RawAnswer a = call("list_playlists");
    ASSERT_TRUE(a.ok) << a.text;
    json list = a.value()["playlists"];
    std::vector<std::string> order;
    for (const auto& p : list) {
        order.push_back(p["id"]);
    }
    // The dated rows run from March back to February, and the row whose created_at is NULL comes
    // last instead of being left out.
    EXPECT_EQ(order, (std::vector<std::string>{"p10", "p9", "pnone", "pnull"}));
    // Compared as text, because a parsed json object would lose the order of the members. The
    // repeated t1 has to survive in the listing, and a bpm_max of NULL is written as null.
    const std::string expected_p9 =
        R"({"id":"p9","name":"Nine","gig_type":"Club","mood":"Warm","duration_min":60,)"
        R"("bpm_min":120.5,"bpm_max":null,"created_at":"2026-03-01T09:00:00+00:00",)"
        R"("ai_reasoning":"why","track_ids":["t1","t2","t1"],"exported_xml_path":null})";
    // p9 is second of four, so an object ends before it and another follows. The surrounding "},"
    // and "," thereby prove that the object has no further members.
    EXPECT_NE(a.text.find("}," + expected_p9 + ","), std::string::npos) << a.text;
    // Three stored forms give an empty list: '[]' for p10, NULL for pnone and the unparsable 'not
    // json' for pnull. None of them fails the listing.
    EXPECT_EQ(list[0]["track_ids"], json::array());
    EXPECT_EQ(list[2]["track_ids"], json::array());
    EXPECT_EQ(list[3]["track_ids"], json::array());

    // A NULL name is different: one such row fails the whole command. Finding the prefix at
    // position 0 checks how the error starts and leaves the rest of its text open.
    sql("UPDATE ai_playlists SET name = NULL WHERE id = 'p9'");
    EXPECT_EQ(call("list_playlists").error().rfind("db error: ", 0), 0u);
}

TEST_F(AiHistoryTest, ExportWritesThePlaylistInItsOrderAndRecordsThePath) {
    store("3f2a9c1e-0000-4000-8000-000000000001", "'2026-03-01T09:00:00+00:00'", "'Sunset set'",
          "'[\"t1\",\"t2\",\"t1\",\"gone\"]'");
    const std::string id = "3f2a9c1e-0000-4000-8000-000000000001";
    const std::string file =
        (home() / "Documents/tracklume-exports/Sunset_set-3f2a9c1e.xml").string();
    // The script answers with the path plus the round number, while the request carries the plain
    // path both times. That shows the answered path is the one returned and recorded, and that a
    // second export replaces the first one's record.
    for (int round = 0; round < 2; ++round) {
        script_prints("playlist_xml_writer.py",
                      json{{"out_path", file + std::to_string(round)}, {"track_count", 2}}.dump());
        test::RawAnswer a = call("export_playlist", {{"id", id}});
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, R"({"out_path":)" + json(file + std::to_string(round)).dump() +
                              R"(,"track_count":2})");
        json request = json::parse(script_stdin("playlist_xml_writer.py"));
        EXPECT_EQ(request["out_path"], file);
        EXPECT_EQ(request["playlist_name"], "Sunset set");
        // The stored list t1, t2, t1, gone shrinks to t1, t2: the repeat is dropped, and so is the
        // id without a track, while the order of first appearance stays.
        ASSERT_EQ(request["tracks"].size(), 2u);
        EXPECT_EQ(request["tracks"][0]["id"], "t1");
        EXPECT_EQ(request["tracks"][1]["id"], "t2");
        EXPECT_FALSE(request.contains("playlists"));
        EXPECT_EQ(exported(id), file + std::to_string(round));
    }

    // An answer without out_path still counts as success. The path becomes the empty text, which
    // also overwrites the one recorded in the last round.
    script_prints("playlist_xml_writer.py", R"({"track_count":2})");
    EXPECT_EQ(call("export_playlist", {{"id", id}}).text, R"({"out_path":"","track_count":2})");
    EXPECT_EQ(exported(id), "");

    // A failing script fails the command, and the recorded path stays as the export before it left
    // it.
    script_prints("playlist_xml_writer.py", "", 1, "boom");
    EXPECT_FALSE(call("export_playlist", {{"id", id}}).ok);
    EXPECT_EQ(exported(id), "");
}

TEST_F(AiHistoryTest, FileNamesUseTheSlugAndTheIdentifiersStart) {
    store("abc", "NULL", "''", "'[\"t2\"]'");
    store("\xC3\xA9t\xC3\xA9-long-identifier", "NULL", "'A/B: c'", "'[\"t2\"]'");
    // An empty name leaves nothing before the dash. In "A/B: c" the slash, the colon and the space
    // each turn into an underscore, giving "A_B__c". The id is cut after eight characters, not
    // bytes: the second one keeps ten bytes, as its two accented letters take two each, and "abc"
    // is used whole.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "-abc.xml"},
        {"\xC3\xA9t\xC3\xA9-long-identifier", "A_B__c-\xC3\xA9t\xC3\xA9-long.xml"},
    };
    for (const auto& [id, name] : cases) {
        script_prints("playlist_xml_writer.py", R"({"out_path":"x","track_count":1})");
        ASSERT_TRUE(call("export_playlist", {{"id", id}}).ok) << id;
        json request = json::parse(script_stdin("playlist_xml_writer.py"));
        EXPECT_EQ(std::filesystem::path(request["out_path"].get<std::string>()).filename().string(),
                  name);
    }
}

TEST_F(AiHistoryTest, ExportRefusals) {
    // An empty list and a JSON object in place of a list are refused with the same words, so only
    // an array counts as a list of tracks.
    store("empty", "NULL", "'E'", "'[]'");
    store("garbled", "NULL", "'G'", "'{\"a\":1}'");
    store("nullname", "NULL", "NULL", "'[\"t1\"]'");
    const std::pair<std::string, std::string> cases[] = {
        {"empty", "playlist is empty"},
        {"garbled", "playlist is empty"},
        {"missing", "db error: Query returned no rows"},
    };
    for (const auto& [id, error] : cases) {
        EXPECT_EQ(call("export_playlist", {{"id", id}}).error(), error);
    }
    EXPECT_EQ(call("export_playlist", {{"id", "nullname"}}).error().rfind("db error: ", 0), 0u);
    // Checked after the four refusals, so it covers them together: the writer is not started for a
    // playlist that can't be exported.
    EXPECT_FALSE(script_ran("playlist_xml_writer.py"));
}

TEST_F(AiHistoryTest, AGeneratedPlaylistIsListedAndExported) {
    set_provider("api");
    set_key("sk-history");
    // The ids come in the opposite order to the tracks table, so the checks below can't pass on
    // the table's own order.
    test::messages_api().answer(
        {200, test::tool_reply({{"name", "Fresh"}, {"track_ids", {"t2", "t1"}}}).dump()});
    test::RawAnswer g =
        call("generate_playlist",
             {{"req", {{"gigType", "Bar"}, {"mood", "Easy"}, {"durationMin", 30}}}});
    ASSERT_TRUE(g.ok) << g.text;
    const std::string id = g.value()["id"];
    json listed = call("list_playlists").value()["playlists"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["track_ids"], json({"t2", "t1"}));
    // The request named no bpm range, so the stored bound is null.
    EXPECT_EQ(listed[0]["bpm_min"], nullptr);
    script_prints("playlist_xml_writer.py", R"({"out_path":"/out/Fresh.xml","track_count":2})");
    ASSERT_TRUE(call("export_playlist", {{"id", id}}).ok);
    json request = json::parse(script_stdin("playlist_xml_writer.py"));
    EXPECT_EQ(request["tracks"][0]["id"], "t2");
    EXPECT_EQ(std::filesystem::path(request["out_path"].get<std::string>()).filename().string(),
              "Fresh-" + id.substr(0, 8) + ".xml");
    // The listing shows the path the script answered, not the one it was asked to write.
    EXPECT_EQ(call("list_playlists").value()["playlists"][0]["exported_xml_path"],
              "/out/Fresh.xml");
}

}  // namespace
