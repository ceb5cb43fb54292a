// How the analyser and the duplicate finder end: a job that fails or is cancelled ends its
// script and the tools the script started; a script that ends without what the job waited
// for is reported with the last line it wrote to standard error.

#include <gtest/gtest.h>

#include "integration/health_harness.hpp"

namespace test = tracklume::test;
using nlohmann::json;

namespace {

constexpr const char* kAnalyzer = "audio_analyzer.py";
constexpr const char* kFinder = "duplicate_finder.py";
constexpr std::chrono::seconds kEndLimit{2};

std::string command_of(const std::string& script) {
    return script == kAnalyzer ? "analyze_tracks" : "run_duplicates";
}

json request_of(const std::string& script) {
    return script == kAnalyzer ? json{{"req", {{"scope", "all"}}}}
                               : json{{"req", {{"mode", "deep"}}}};
}

}  // namespace

class ScriptEnd : public test::HealthTest {
  protected:
    void SetUp() override {
        sql("INSERT INTO tracks (id, path) VALUES ('a', '/a'), ('locked', '/l');"
            "CREATE TRIGGER refuse BEFORE UPDATE ON tracks WHEN OLD.id = 'locked' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
};

// A job that fails while its script works (a database write refused, output that is not
// UTF-8) ends the script and the tool it runs, as a cancel does, before it answers.
TEST_F(ScriptEnd, AFailedJobEndsItsScriptAndTheToolsItStarted) {
    struct Case {
        std::string script;
        json failing_line;
        std::string error;
    };
    const Case cases[] = {
        {kAnalyzer, R"({"id":"locked","ok":false,"error":"x"})", "db error: refused"},
        {kAnalyzer,
         {{"hex", "7b226964223a2262ff227d0a"}},
         "io error: stream did not contain valid UTF-8"},
        {kFinder, {{"hex", "c0af0a"}}, "io error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        sql("UPDATE tracks SET analyzed_at = NULL WHERE id <> 'locked'");
        std::filesystem::remove(python_dir() / (stem(c.script) + ".tool"));
        plan(c.script, {json{{"start_tool", true}}, R"({"id":"a","ok":true,"result":{}})",
                        c.failing_line, json{{"wait_for", "never"}}});
        test::RawAnswer a = call(command_of(c.script), request_of(c.script));
        EXPECT_EQ(a.error(), c.error) << c.script;
        EXPECT_TRUE(process_ended(script_pid(c.script))) << c.script;
        EXPECT_TRUE(ends_within(tool_pid(c.script), kEndLimit)) << c.script << " left its tool";
    }
}

// A cancel ends the tool the script runs along with the script.
TEST_F(ScriptEnd, CancelEndsTheToolsTheScriptStarted) {
    struct Case {
        std::string script;
        std::string cancel;
        std::string error;
    };
    const Case cases[] = {
        {kAnalyzer, "cancel_analyze", "cancelled (analyzed 0 of 2 before cancel)"},
        {kFinder, "cancel_duplicates", "duplicate scan cancelled"},
    };
    for (const auto& c : cases) {
        plan(c.script, {json{{"start_tool", true}}, json{{"wait_for", "never"}}});
        std::filesystem::remove(python_dir() / (stem(c.script) + ".tool"));
        auto run = start(command_of(c.script), request_of(c.script));
        const auto tool_file = python_dir() / (stem(c.script) + ".tool");
        while (!std::filesystem::exists(tool_file) &&
               run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        }
        ASSERT_TRUE(std::filesystem::exists(tool_file)) << finish(run).text;
        // A cancel reaches only a run that is waiting for its next line; send until one lands.
        while (run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            EXPECT_EQ(call(c.cancel).text, "null");
        }
        EXPECT_EQ(run.get().error(), c.error);
        EXPECT_TRUE(process_ended(script_pid(c.script))) << c.script;
        EXPECT_TRUE(ends_within(tool_pid(c.script), kEndLimit)) << c.script << " left its tool";
    }
}

// The finder that ends without a final line, and the analyser that fails before any result,
// are reported with the last line the script wrote to standard error.
TEST_F(ScriptEnd, AScriptThatEndsWithoutItsResultIsReportedWithItsLastStderrLine) {
    const std::string no_final = "duplicate_finder did not emit a final clusters payload";
    std::string long_line;
    for (int i = 0; i < 1000; ++i) {
        long_line += "\xC3\xA9";  // é
    }
    struct Case {
        std::string script;
        json steps;
        int exit_code;
        std::string answer;  // the error, or the result
    };
    const Case cases[] = {
        {kFinder,
         {json{{"stderr", "duplicate_finder: scanning\n"}}, R"({"progress":true,"stage":"x"})",
          json{{"stderr",
                "duplicate_finder: fpcalc not found (install libchromaprint-tools)\n\n  \n"}}},
         1,
         no_final + ": duplicate_finder: fpcalc not found (install libchromaprint-tools)"},
        {kFinder, json::array(), 0, no_final},
        {kFinder,
         {json{{"stderr", "Traceback (most recent call last):\n  File \"x\"\n"}},
          json{{"stderr", "MemoryError: " + long_line}}},
         1,
         no_final + ": MemoryError: " + long_line.substr(0, 286) + "\xE2\x80\xA6"},
        {kAnalyzer,
         {json{{"stderr", "audio_analyzer: bad input: input has no \"tracks\" list\n"}}},
         1,
         "python: audio_analyzer.py exited 1 before any result: audio_analyzer: bad input: input "
         "has no \"tracks\" list"},
        {kAnalyzer, json::array(), 4, "python: audio_analyzer.py exited 4 before any result"},
        // The Part's other ends stay: nothing at all with status 0, or a run cut short.
        {kAnalyzer, {json{{"stderr", "quiet\n"}}}, 0, R"({"total":2,"ok":0,"errors":0})"},
        {kAnalyzer,
         {R"({"id":"a","ok":true,"result":{}})", json{{"stderr", "crashed\n"}}},
         1,
         R"({"total":2,"ok":1,"errors":0})"},
    };
    for (const auto& c : cases) {
        sql("UPDATE tracks SET analyzed_at = NULL WHERE id <> 'locked'");
        plan(c.script, c.steps, c.exit_code);
        test::RawAnswer a = call(command_of(c.script), request_of(c.script));
        EXPECT_EQ(a.ok ? a.text : a.error(), c.answer) << c.script << " " << c.steps;
    }
    EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'last_dup_at'"), "<none>");
}
