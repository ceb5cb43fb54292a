/*
 * Runs the analyze_tracks command against a scripted analyser and compares the answer text, the
 * stored rows, the "analyze-progress" events and the script's input with exact expected values. A
 * test fills the tracks table, calls plan() to fix what the script will print, and then runs the
 * command through analyze(), or through start() when it has to act during the run. Answers and
 * events are compared as raw text, so key order and number format count as well as values. The
 * last test leaves the fixture aside and talks to the headless program over its standard input and
 * output.
 */
#include <gtest/gtest.h>

#include <regex>

#include "integration/health_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;

namespace {

// Also the key under which the harness keeps this script's plan, input, start mark and process id.
constexpr const char* kAnalyzer = "audio_analyzer.py";

// The identifiers handed to the analyser, in order.
std::vector<std::string> handed_ids(const json& input) {
    // at() and get() throw when "tracks" or an "id" is absent or of the wrong type, so malformed
    // input fails the test instead of giving a shorter list.
    std::vector<std::string> ids;
    for (const auto& t : input.at("tracks")) {
        ids.push_back(t.at("id").get<std::string>());
    }
    return ids;
}

}  // namespace

// The default plan prints no lines, so a run hands over its tracks, stores nothing and ends with
// ok and errors at 0. Tests that need result lines call plan() again before the run.
class Analyze : public test::HealthTest {
  protected:
    void SetUp() override { plan(kAnalyzer, json::array()); }
    // Wraps the request under the "req" key. Tests that need other argument shapes use call()
    // directly.
    test::RawAnswer analyze(json req) { return call("analyze_tracks", {{"req", std::move(req)}}); }
};

// Which tracks each scope and limit hands to the analyser.
TEST_F(Analyze, ScopeAndLimitChooseTheTracks) {
    for (int i = 1; i <= 8; ++i) {
        add_track("u" + std::to_string(i), "/m/u" + std::to_string(i) + ".mp3");
    }
    // Neither this track nor "done2" below has a path, and no case expects them: a track without a
    // path is not handed over under any scope.
    add_track("nopath");
    sql("INSERT INTO tracks (id, path, analyzed_at) VALUES ('done1', '/m/d1.mp3', 'x'), "
        "('done2', NULL, 'x')");
    const std::vector<std::string> unanalyzed = {"u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8"};
    const std::vector<std::string> all = {"u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "done1"};
    struct Case {
        json req;
        std::vector<std::string> ids;
    };
    // A null field acts like an absent one. Scope names match exactly, so "All" and "" fall back
    // to the unanalyzed tracks. A limit below 1 is raised to 1, which is why 0, -5 and INT64_MIN
    // each give just "u1". With "selected" the limit is ignored and the ids come back sorted and
    // once each: "u5" is asked for twice, "nopath" and "ghost" drop out, and three tracks remain
    // in spite of limit 1. With "unanalyzed" the trackIds are ignored.
    const Case cases[] = {
        {json::object(), unanalyzed},
        {{{"scope", nullptr}, {"limit", nullptr}, {"trackIds", nullptr}}, unanalyzed},
        {{{"limit", 0}}, {"u1"}},
        {{{"limit", -5}}, {"u1"}},
        {{{"limit", 3}}, {"u1", "u2", "u3"}},
        {{{"limit", 10000}}, unanalyzed},
        {{{"limit", INT64_MIN}}, {"u1"}},
        {{{"scope", "All"}}, unanalyzed},
        {{{"scope", ""}}, unanalyzed},
        {{{"scope", "unanalysed"}}, unanalyzed},
        {{{"scope", "all"}}, all},
        {{{"scope", "all"}, {"limit", 2}}, {"u1", "u2"}},
        {{{"scope", "selected"},
          {"trackIds", {"u5", "nopath", "u2", "u5", "ghost", "done1"}},
          {"limit", 1}},
         {"done1", "u2", "u5"}},
        {{{"scope", "unanalyzed"}, {"trackIds", {"done1"}}, {"unknown", true}}, unanalyzed},
    };
    for (const auto& c : cases) {
        // The plan has no result lines, so no track gets stamped and each case chooses from the
        // same table.
        test::RawAnswer a = analyze(c.req);
        ASSERT_TRUE(a.ok) << c.req << ": " << a.text;
        // "total" counts the tracks handed over, while ok and errors count result lines, hence the
        // zeros.
        EXPECT_EQ(a.text, R"({"total":)" + std::to_string(c.ids.size()) + R"(,"ok":0,"errors":0})")
            << c.req;
        EXPECT_EQ(handed_ids(script_input(kAnalyzer)), c.ids) << c.req;
    }
}

TEST_F(Analyze, AnalyserInputIsCompactWithSortedKeys) {
    // The id holds a double quote and the path has é twice as the UTF-8 bytes C3 A9. Each hex
    // escape ends where it should because "t" and "." are not hex digits.
    add_track("a\"1", "/m/\xC3\xA9t\xC3\xA9.mp3");
    ASSERT_TRUE(analyze(json::object()).ok);
    EXPECT_EQ(script_stdin(kAnalyzer), R"({"tracks":[{"id":"a\"1","path":"/m/été.mp3"}]})");
}

TEST_F(Analyze, LimitIsCutTo5000) {
    // The recursive query counts from 1 to 5003, three tracks more than the cap. With a requested
    // limit of 10000, neither the request nor the table size can account for the 5000 below.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5003) "
        "INSERT INTO tracks (id, path) SELECT 't' || i, '/m/' || i FROM n");
    test::RawAnswer a = analyze({{"scope", "all"}, {"limit", 10000}});
    EXPECT_EQ(a.text, R"({"total":5000,"ok":0,"errors":0})");
    EXPECT_EQ(script_input(kAnalyzer).at("tracks").size(), 5000u);
}

// Nothing chosen: the answer comes at once, no script runs and no time is recorded.
TEST_F(Analyze, NothingChosenRunsNoScript) {
    // This track has a path and no analysis time, so the default scope would choose it. The
    // "selected" requests must not fall back to it when their list is absent, empty or names only
    // tracks that cannot be used.
    add_track("p", "/m/p.mp3");
    sql("INSERT INTO tracks (id, path, analyzed_at) VALUES ('q', NULL, 'x'), ('r', NULL, NULL)");
    const json reqs[] = {
        {{"scope", "selected"}},
        {{"scope", "selected"}, {"trackIds", json::array()}},
        {{"scope", "selected"}, {"trackIds", {"q", "r", "ghost"}}},
    };
    for (const auto& req : reqs) {
        test::RawAnswer a = analyze(req);
        EXPECT_EQ(a.text, R"({"total":0,"ok":0,"errors":0})") << req;
    }
    // Stamps "p" as well, which leaves the default scope with nothing to choose.
    sql("UPDATE tracks SET analyzed_at = 'x'");
    EXPECT_EQ(analyze(json::object()).text, R"({"total":0,"ok":0,"errors":0})");
    // Checked after all four calls, so a start in any one of them fails here.
    EXPECT_FALSE(script_started(kAnalyzer));
    EXPECT_TRUE(events("analyze-progress").empty());
    EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'last_analyze_at'"), "<none>");
}

TEST_F(Analyze, BadArgumentsAreRefusedBeforeAnythingRuns) {
    // A valid request would choose this track, so a bad one that got through would start the
    // script and fail the last check.
    add_track("p", "/m/p.mp3");
    // The argument named is "req" even when the fault lies in a field inside it.
    const std::string prefix = "invalid args `req` for command `analyze_tracks`: ";
    struct Case {
        json args;
        std::string reason;
    };
    // limit takes only integers that fit a signed 64-bit value: 5.0 is refused though it is whole,
    // and 9223372036854775808 is one above the maximum. The elements of trackIds are checked one
    // by one, so ["a", 1] fails on the 1.
    const Case cases[] = {
        {json::object(), "command analyze_tracks missing required key req"},
        {{{"req", {{"limit", 5.0}}}}, "invalid type: floating point `5.0`, expected i64"},
        {{{"req", {{"limit", "3"}}}}, "invalid type: string \"3\", expected i64"},
        {{{"req", {{"limit", 9223372036854775808u}}}},
         "invalid value: integer `9223372036854775808`, expected i64"},
        {{{"req", {{"scope", 5}}}}, "invalid type: integer `5`, expected a string"},
        {{{"req", {{"trackIds", {"a", 1}}}}}, "invalid type: integer `1`, expected a string"},
        {{{"req", {{"trackIds", "a"}}}}, "invalid type: string \"a\", expected a sequence"},
        {{{"req", json::array()}}, "invalid type: sequence, expected struct AnalyzeReq"},
    };
    for (const auto& c : cases) {
        // analyze() would add the "req" key that the first case leaves out.
        test::RawAnswer a = call("analyze_tracks", c.args);
        EXPECT_EQ(a.error(), prefix + c.reason) << c.args;
    }
    EXPECT_FALSE(script_started(kAnalyzer));
}

// One result line for track "t", which holds the values of an earlier successful run.
TEST_F(Analyze, EachResultLineIsStoredAndReported) {
    struct Case {
        std::string line;
        std::string row;    // the analysis columns of "t" afterwards
        std::string event;  // the "analyze-progress" payload, "" for none
        // The command's answer. A line with "ok":true counts here even when it has no "result" and
        // so stores and reports nothing.
        std::string result;
    };
    // Integers print as "i:", reals as "r:" with six decimals, and text as it is. The string ends
    // after a bar so that each case can append the expected analysis_error.
    const std::string old_values =
        "|old|i:128|i:44100|r:1.000000|r:-9.000000|r:-1.000000|r:2.000000|r:-20.000000|[]|";
    // A success replaces every analysis column and clears the error; an absent or mistyped value
    // becomes NULL. Integer columns take only JSON integers in the signed 64-bit range, so 320.0
    // and 4.41e4 are lost, while real columns accept -14 as -14.0. Flags are stored as compact
    // JSON of whatever type, "[]" if absent, but the event shows null unless they are a list of
    // strings. Anything but a true "ok" is a failure: it keeps the old values and sets the error,
    // "unknown" when that is absent or not a string.
    const Case cases[] = {
        {R"({"id":"t","ok":true,"result":{"codec":"mp3","bit_rate_kbps":320,"sample_rate":44100,)"
         R"("duration_sec":200,"integrated_lufs":-8.5,"true_peak_db":0.3,"lra":4.25,)"
         R"("threshold_lufs":-18.5,"flags":["clipping","low_bitrate"]}})",
         "|mp3|i:320|i:44100|r:200.000000|r:-8.500000|r:0.300000|r:4.250000|r:-18.500000|"
         "[\"clipping\",\"low_bitrate\"]|NULL",
         R"({"id":"t","ok":1,"errors":0,"total":1,"flags":["clipping","low_bitrate"],)"
         R"("lufs":-8.5,"error":null})",
         R"({"total":1,"ok":1,"errors":0})"},
        {R"({"id":"t","ok":true,"result":{"bit_rate_kbps":320.0,"sample_rate":4.41e4,)"
         R"("integrated_lufs":-14}})",
         "|NULL|NULL|NULL|NULL|r:-14.000000|NULL|NULL|NULL|[]|NULL",
         R"({"id":"t","ok":1,"errors":0,"total":1,"flags":[],"lufs":-14.0,"error":null})",
         R"({"total":1,"ok":1,"errors":0})"},
        {R"({"id":"t","ok":true,"result":{"codec":5,"bit_rate_kbps":"320",)"
         R"("sample_rate":9223372036854775808,"lra":"x","flags":"clipping"}})",
         "|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|\"clipping\"|NULL",
         R"({"id":"t","ok":1,"errors":0,"total":1,"flags":null,"lufs":null,"error":null})",
         R"({"total":1,"ok":1,"errors":0})"},
        {R"({"id":"t","ok":true,"result":{"bit_rate_kbps":-1,"flags":[1, "a"]}})",
         "|NULL|i:-1|NULL|NULL|NULL|NULL|NULL|NULL|[1,\"a\"]|NULL",
         R"({"id":"t","ok":1,"errors":0,"total":1,"flags":null,"lufs":null,"error":null})",
         R"({"total":1,"ok":1,"errors":0})"},
        {R"({"id":"t","ok":true})", old_values + "NULL", "", R"({"total":1,"ok":1,"errors":0})"},
        // A "result" that is there but not an object holds none of the keys.
        {R"({"id":"t","ok":true,"result":null})",
         "|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|[]|NULL",
         R"({"id":"t","ok":1,"errors":0,"total":1,"flags":[],"lufs":null,"error":null})",
         R"({"total":1,"ok":1,"errors":0})"},
        {R"({"id":"t","ok":false,"error":"cannot decode"})", old_values + "cannot decode",
         R"({"id":"t","ok":0,"errors":1,"total":1,"flags":null,"lufs":null,)"
         R"("error":"cannot decode"})",
         R"({"total":1,"ok":0,"errors":1})"},
        {R"({"id":"t","ok":false})", old_values + "unknown",
         R"({"id":"t","ok":0,"errors":1,"total":1,"flags":null,"lufs":null,"error":"unknown"})",
         R"({"total":1,"ok":0,"errors":1})"},
        {R"({"id":"t","ok":false,"error":""})", old_values,
         R"({"id":"t","ok":0,"errors":1,"total":1,"flags":null,"lufs":null,"error":""})",
         R"({"total":1,"ok":0,"errors":1})"},
        {R"({"id":"t","error":7})", old_values + "unknown",
         R"({"id":"t","ok":0,"errors":1,"total":1,"flags":null,"lufs":null,"error":"unknown"})",
         R"({"total":1,"ok":0,"errors":1})"},
        {R"({"id":"t","ok":"true","result":{}})", old_values + "unknown",
         R"({"id":"t","ok":0,"errors":1,"total":1,"flags":null,"lufs":null,"error":"unknown"})",
         R"({"total":1,"ok":0,"errors":1})"},
        {"5", old_values + "NULL",
         R"({"id":"","ok":0,"errors":1,"total":1,"flags":null,"lufs":null,"error":"unknown"})",
         R"({"total":1,"ok":0,"errors":1})"},
    };
    for (const auto& c : cases) {
        // The fresh row has no analyzed_at, so the default scope picks it and a stamp found
        // afterwards must come from this case's run.
        sql("DELETE FROM tracks; DELETE FROM meta;"
            "INSERT INTO tracks (id, path, codec, actual_bitrate_kbps, actual_sample_rate, "
            "duration_sec, integrated_lufs, true_peak_db, lra, threshold_lufs, quality_flags, "
            "analysis_error) VALUES ('t', '/m/t.mp3', 'old', 128, 44100, 1.0, -9.0, -1.0, 2.0, "
            "-20.0, '[]', NULL)");
        plan(kAnalyzer, {c.line});
        // Events pile up over the cases, so the count marks where this run's events begin.
        const size_t before = events("analyze-progress").size();
        test::RawAnswer a = analyze(json::object());
        EXPECT_EQ(a.text, c.result) << c.line;
        // The time itself differs from run to run, so only its presence is selected, as the first
        // column.
        auto row = rows(
            "SELECT analyzed_at IS NOT NULL, codec, actual_bitrate_kbps, actual_sample_rate, "
            "duration_sec, integrated_lufs, true_peak_db, lra, threshold_lufs, quality_flags, "
            "analysis_error FROM tracks WHERE id = 't'")[0];
        std::string got;
        // Starts at 1 because column 0, the presence of a time, is checked on its own.
        for (size_t i = 1; i < row.size(); ++i) {
            got += "|" + row[i];
        }
        // The line "5" names no track, and the success without "result" writes nothing.
        const bool written = c.line != "5" && c.line != R"({"id":"t","ok":true})";
        // Failures are stamped too, so a track that could not be analysed is not chosen again by
        // the default scope.
        EXPECT_EQ(row[0], written ? "i:1" : "i:0") << c.line;
        EXPECT_EQ(got, c.row) << c.line;
        auto sent = events("analyze-progress");
        // Iterator offsets are signed, hence the cast. Comparing the whole slice also catches a
        // second event for the same line.
        std::vector<std::string> fresh(sent.begin() + static_cast<long>(before), sent.end());
        EXPECT_EQ(fresh,
                  c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event})
            << c.line;
    }
}

// Lines that are not results are skipped, {"done": true} included, and reading goes on;
// every row of a run gets the same time stamp.
TEST_F(Analyze, WholeRunSkipsNoiseAndStampsEveryRowAlike) {
    for (const char* id : {"a", "b", "c", "d"}) {
        add_track(id, std::string("/m/") + id);
    }
    // Skipped are text that is not JSON, blank lines, {"done": true}, an object with trailing text
    // and one with a repeated key. The result for "a" is wrapped in a no-break space and an em
    // space, which are trimmed before parsing. The final 3 is the script's exit status, which does
    // not turn the run into an error.
    plan(kAnalyzer,
         {"not json", "", "   ", R"({"done": true})",
          "\xC2\xA0"
          R"({"id":"a","ok":true,"result":{}})"
          "\xE2\x80\x83",
          R"({"id":"b","ok":true,"result":{"flags":[]}} trailing)", R"({"id":"b","id":"c"})",
          R"({"id":"b","ok":false,"error":"bad"})", R"({"done": true})",
          R"({"id":"ghost","ok":true,"result":{}})", R"({"id":"c","ok":true,"result":{}})",
          R"({"done": false})"},
         3);
    test::RawAnswer a = analyze(json::object());
    // ok counts "a", "ghost" and "c"; errors counts "b" and {"done": false}. Together they exceed
    // the total of 4, since total is the number of tracks handed over and not of lines read.
    EXPECT_EQ(a.text, R"({"total":4,"ok":3,"errors":2})");
    // One event for each counted line, the unknown id "ghost" included.
    EXPECT_EQ(events("analyze-progress").size(), 5u);
    auto stamps = rows("SELECT DISTINCT analyzed_at FROM tracks WHERE analyzed_at IS NOT NULL");
    // Must hold before stamps[0] is read below.
    ASSERT_EQ(stamps.size(), 1u);
    // "a", "b" and "c" are stamped, "b" although it failed. "ghost" has no row to stamp, and "d"
    // got no line.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE analyzed_at IS NOT NULL"), "i:3");
    EXPECT_EQ(scalar("SELECT analyzed_at FROM tracks WHERE id = 'd'"), "NULL");
    const std::string last = scalar("SELECT value FROM meta WHERE key = 'last_analyze_at'");
    EXPECT_TRUE(
        std::regex_match(last, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
        << last;
    // Compares text. This gives the order in time as long as both stamps have the same form,
    // running from year down to second.
    EXPECT_GE(last, stamps[0][0]);
    // {"done": false} is a result line like any other JSON value: a failure without an id.
    EXPECT_EQ(
        events("analyze-progress").back(),
        R"({"id":"","ok":3,"errors":2,"total":4,"flags":null,"lufs":null,"error":"unknown"})");
}

// Failure ends of a run: output that is not UTF-8, an UPDATE that fails.
TEST_F(Analyze, ReadAndDatabaseErrorsEndTheRunKeepingEarlierRows) {
    struct Case {
        json steps;
        std::string error;
    };
    // Bytes that are not UTF-8 are given in hex because the plan is JSON and cannot hold them in a
    // string. The first and third cases have a good line for "c" after the fault, which must no
    // longer be stored; in the second the bad bytes come last.
    const Case cases[] = {
        {{R"({"id":"a","ok":true,"result":{}})",
          {{"hex", "7b226964223a2262ff227d0a"}},
          R"({"id":"c","ok":true,"result":{}})"},
         "io error: stream did not contain valid UTF-8"},
        {{R"({"id":"a","ok":true,"result":{}})", {{"hex", "c0af"}}},
         "io error: stream did not contain valid UTF-8"},
        {{R"({"id":"a","ok":true,"result":{}})", R"({"id":"locked","ok":false,"error":"x"})",
          R"({"id":"c","ok":true,"result":{}})"},
         "db error: refused"},
    };
    for (const auto& c : cases) {
        // The trigger of the previous case has to go before it can be created again. It fires only
        // on an update of "locked", and its message "refused" becomes the end of the expected
        // error.
        sql("DELETE FROM tracks; DELETE FROM meta; DROP TRIGGER IF EXISTS refuse;"
            "INSERT INTO tracks (id, path) VALUES ('a', '/a'), ('c', '/c'), ('locked', '/l');"
            "CREATE TRIGGER refuse BEFORE UPDATE ON tracks WHEN OLD.id = 'locked' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        plan(kAnalyzer, c.steps);
        test::RawAnswer a = analyze({{"scope", "all"}});
        EXPECT_EQ(a.error(), c.error) << c.steps;
        // Only "a" is stamped: its row was stored when its line was read, and the later error does
        // not roll it back.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE analyzed_at IS NOT NULL"), "i:1");
        EXPECT_EQ(scalar("SELECT analyzed_at FROM tracks WHERE id = 'c'"), "NULL");
        // The time of the last analysis belongs to completed runs, so an aborted one leaves no
        // entry.
        EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'last_analyze_at'"), "<none>");
    }
}

// A script that writes megabytes to standard error, or exits early with an error status,
// still ends the run normally.
TEST_F(Analyze, ChattyOrFailingScriptsEndNormally) {
    for (int i = 0; i < 5; ++i) {
        add_track("t" + std::to_string(i), "/m/" + std::to_string(i));
    }
    struct Case {
        int exit_code;
        size_t stderr_bytes;
        std::string result;
    };
    // 8u << 20 is 8,388,608 bytes, far more than a pipe holds. Unless standard error is drained
    // while results are read, the script blocks on writing and the run hangs. The second case
    // shows that exit status 3 leaves the answer unchanged.
    const Case cases[] = {
        {0, 8u << 20, R"({"total":5,"ok":2,"errors":0})"},
        {3, 100, R"({"total":5,"ok":2,"errors":0})"},
    };
    for (const auto& c : cases) {
        // Without this the second case would find only the three tracks left over from the first,
        // and total would be 3.
        sql("UPDATE tracks SET analyzed_at = NULL");
        json steps = {R"({"id":"t0","ok":true,"result":{}})",
                      R"({"id":"t1","ok":true,"result":{}})"};
        plan(kAnalyzer, steps, c.exit_code, c.stderr_bytes);
        test::RawAnswer a = analyze(json::object());
        EXPECT_EQ(a.text, c.result) << c.exit_code;
        // Tracks the script never answered for stay unanalyzed, so a later run can choose them
        // again.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE analyzed_at IS NULL"), "i:3");
    }
}

TEST_F(Analyze, ScriptThatCannotStartIsThePythonError) {
    add_track("a", "/a");
    // The missing file is the interpreter, yet the error names the script that was to be run.
    std::filesystem::remove(app_.root().path() / "python/.venv/bin/python");
    EXPECT_EQ(analyze(json::object()).error(),
              "python: spawn audio_analyzer.py: No such file or directory (os error 2)");
    EXPECT_EQ(scalar("SELECT analyzed_at FROM tracks"), "NULL");
}

// Cancel after three of ten results: the three rows stay, the script is killed and reaped.
TEST_F(Analyze, CancelKillsAndReapsTheScript) {
    json steps = json::array();
    for (int i = 0; i < 10; ++i) {
        add_track("t" + std::to_string(i), "/m/" + std::to_string(i));
        // The script stops before the line for "t3", waiting for a name this test never releases.
        // Exactly three results can arrive, however slow the cancel is.
        if (i == 3) {
            steps.push_back({{"wait_for", "never"}});
        }
        steps.push_back(R"({"id":"t)" + std::to_string(i) + R"(","ok":true,"result":{}})");
    }
    plan(kAnalyzer, steps);
    auto run = start("analyze_tracks", {{"req", json::object()}});
    // Cancelling earlier could stop the run with fewer than three rows and change the message
    // below.
    ASSERT_TRUE(app_.shell().wait_for_events(3));
    // A cancel reaches only a run that is waiting for its next line; send until one lands.
    while (run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        // The answer is null whether or not this cancel reached the run.
        EXPECT_EQ(call("cancel_analyze").text, "null");
    }
    test::RawAnswer a = run.get();
    EXPECT_EQ(a.error(), "cancelled (analyzed 3 of 10 before cancel)");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tracks WHERE analyzed_at IS NOT NULL"), "i:3");
    EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'last_analyze_at'"), "<none>");
    EXPECT_TRUE(process_gone(script_pid(kAnalyzer)));
}

TEST_F(Analyze, CancelWithNoRunHasNoEffect) {
    add_track("a", "/a");
    // A cancel with nothing to stop is not remembered: the run that follows still reads its line
    // and ends normally.
    EXPECT_EQ(call("cancel_analyze").text, "null");
    plan(kAnalyzer, {R"({"id":"a","ok":true,"result":{}})"});
    EXPECT_EQ(analyze(json::object()).text, R"({"total":1,"ok":1,"errors":0})");
}

// While the analyser works, other commands use the database and are answered.
TEST_F(Analyze, OtherCommandsAreAnsweredMidRun) {
    for (const char* id : {"a", "b", "c"}) {
        add_track(id, std::string("/m/") + id);
    }
    // The wait holds the script after two results, so the run is certain to be open, with "a" and
    // "b" stored and "c" not, while the other commands are answered.
    plan(kAnalyzer, {R"({"id":"a","ok":true,"result":{"flags":["clipping"]}})",
                     R"({"id":"b","ok":false,"error":"x"})", json{{"wait_for", "go"}},
                     R"({"id":"c","ok":true,"result":{}})"});
    auto run = start("analyze_tracks", {{"req", json::object()}});
    // The count of 2 below relies on each row being stored by the time its event is seen.
    ASSERT_TRUE(app_.shell().wait_for_events(2));

    auto tracks = start("get_tracks", {{"query", json::object()}});
    auto stats = start("get_stats");
    auto status = start("rekordbox_status");
    test::RawAnswer t = finish(tracks), s = finish(stats), r = finish(status);
    ASSERT_TRUE(t.ok) << t.text;
    EXPECT_EQ(t.value().at("total"), 3);
    ASSERT_TRUE(s.ok) << s.text;
    // "b" failed but counts as analyzed, because failures are stamped too.
    EXPECT_EQ(s.value().at("counts").at("analyzed"), 2);
    EXPECT_TRUE(r.ok) << r.text;
    // A zero wait only polls. Had the run ended already, the answers above would prove nothing
    // about commands served during it.
    EXPECT_NE(run.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    release("go");
    EXPECT_EQ(finish(run).text, R"({"total":3,"ok":2,"errors":1})");
}

// Through the headless host: the event reaches the output with its payload in field order.
TEST(AnalyzeHeadless, EventLinesKeepTheirFieldOrder) {
    test::TempDir home;
    test::TempDir root;
    {
        // The inner scope gives up the lock and then the database before the child process starts
        // on the same project root.
        auto db = tracklume::db::DbState::open(root / "data");
        auto g = db->lock();
        g.conn().exec("INSERT INTO tracks (id, path) VALUES ('a', '/m/a.mp3')");
    }
    std::filesystem::create_directories(root / "python/.venv/bin");
    // The analyser is started through this path under the project root, so the link lets the
    // system's Python serve.
    std::filesystem::create_symlink("/usr/bin/python3", root / "python/.venv/bin/python");
    // The scripted analyser takes the real script's name, and its plan is written beside it under
    // the same stem.
    std::filesystem::copy_file(
        std::filesystem::path(TRACKLUME_FIXTURES_DIR) / "health" / "fake_stream.py",
        root / "python/audio_analyzer.py");
    test::write_file(
        root / "python/audio_analyzer.plan",
        json{{"steps", {R"({"id":"a","ok":true,"result":{"integrated_lufs":-7}})"}}}.dump());

    tracklume::support::SpawnOptions o;
    o.program = TRACKLUME_HEADLESS_BIN;
    // Home and data directories point into a temporary directory, which keeps the user's own out
    // of the test.
    o.env = {{"HOME", home.path().string()},
             {"XDG_DATA_HOME", (home / "xdg").string()},
             {"TRACKLUME_PROJECT_ROOT", root.path().string()}};
    auto child = tracklume::support::Child::spawn(o);
    auto out = tracklume::support::communicate(
        child, std::string_view(R"({"id":1,"cmd":"analyze_tracks","args":{"req":{}}})"
                                "\n"));
    EXPECT_EQ(child.wait(), 0) << out.err;
    // The whole output is compared, so the event line must come before the answer and nothing else
    // may be printed. The payload starts id, ok, errors, total; sorted keys would put "error"
    // first. The integer -7 comes out as -7.0.
    EXPECT_EQ(out.out,
              R"({"event":"analyze-progress","payload":{"id":"a","ok":1,"errors":0,"total":1,)"
              R"("flags":[],"lufs":-7.0,"error":null}})"
              "\n"
              R"({"id":1,"ok":{"total":1,"ok":1,"errors":0}})"
              "\n");
}
