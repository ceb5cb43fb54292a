// generate_playlist with the API engine against the loopback Messages API fake: the
// request byte for byte, the answer rules, the stored row, errors, cancel and time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ai/messages_api/client.hpp"
#include "ai/messages_api/key_source.hpp"
#include "commands/ai/ai_prompts.hpp"
#include "integration/ai_harness.hpp"
#include "platform/key_store.hpp"

// g++ 12 at -O3 takes the strings of the braced error-case table below for uninitialised
// when their destructors are inlined (a false positive of its maybe-uninitialized pass).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace test = tracklume::test;
namespace anthropic = tracklume::anthropic;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Uses ordered_json because it keeps the keys in the order of the text, whereas plain json sorts
// them by name and would hide a change of order.
std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> keys;
    const ordered_json doc = ordered_json::parse(text);
    for (const auto& [k, v] : doc.items()) {
        keys.push_back(k);
    }
    return keys;
}

class AiGenerateTest : public test::AiTest {
  protected:
    // Tests start from a seeded library with the API engine and a key already chosen. A test about
    // a missing key or another engine has to undo that itself.
    AiGenerateTest() {
        seed_small_library();
        set_provider("api");
        set_key(kKey);
    }
    static constexpr const char* kKey = "sk-test-4b1d";

    // Sets the fake service's reply to a successful create_playlist call with the given input.
    void answer_playlist(const json& input) {
        test::messages_api().answer({200, test::tool_reply(input).dump()});
    }
    // A fresh client (reading the base address and limits again) with the test key.
    void recreate_client() {
        // The client is shared with the command code, so it is replaced under the mutex that
        // belongs to it.
        std::lock_guard lock(app_.app().anth->mu);
        app_.app().anth->client = anthropic::AnthropicClient::create();
        app_.app().anth->client.set_api_key(std::string(kKey));
    }
    // Values come back as text with a type mark: "i:" for integers, "r:" for reals and "NULL" for
    // null, while text has no mark. An empty table thus gives "i:0".
    std::string stored_count() { return scalar("SELECT count(*) FROM ai_playlists"); }
};

TEST_F(AiGenerateTest, RequestIsByteExactAndTheResultIsStored) {
    // The list has a repeated id and two that are not accepted. The result must keep t1, t3, t1 in
    // that order, repeat included, and drop t4 and zz.
    answer_playlist({{"name", "Dark Warehouse"},
                     {"track_ids", {"t1", "t3", "t1", "t4", "zz"}},
                     {"reasoning", "Because."}});
    test::RawAnswer a = call("generate_playlist", {{"req", test::kFullGenerateReq}});
    ASSERT_TRUE(a.ok) << a.text;

    auto seen = test::messages_api().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/messages");
    EXPECT_EQ(seen[0].api_key, kKey);
    EXPECT_EQ(seen[0].version, "2023-06-01");
    EXPECT_EQ(seen[0].content_type, "application/json");
    test::expect_document("api_body.json", seen[0].body);
    // Pins the length of the system prompt in bytes. A deliberate change to the prompt needs this
    // number and the expected request body changed together.
    EXPECT_EQ(tracklume::commands::kPlaylistSystemPrompt.size(), 961u);

    EXPECT_EQ(keys_of(a.text), (std::vector<std::string>{"id", "name", "track_ids", "tracks",
                                                         "reasoning", "usage", "engine"}));
    json r = a.value();
    // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(r["id"].get<std::string>(),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                    "[0-9a-f]{12}")));
    EXPECT_EQ(r["name"], "Dark Warehouse");
    EXPECT_EQ(r["track_ids"], json({"t1", "t3", "t1"}));
    EXPECT_EQ(r["reasoning"], "Because.");
    EXPECT_EQ(r["engine"], "api");
    // The answer is parsed a second time with its key order kept, because the checks on usage and
    // on the first track compare the text, order included.
    ordered_json ordered = ordered_json::parse(a.text);
    EXPECT_EQ(ordered["usage"].dump(),
              R"({"input_tokens":120,"output_tokens":30,)"
              R"("cache_creation_input_tokens":null,"cache_read_input_tokens":null})");
    // There is one track entry for each id in the list, so the repeated t1 appears twice.
    ASSERT_EQ(r["tracks"].size(), 3u);
    EXPECT_EQ(
        ordered["tracks"][0].dump(),
        R"({"id":"t1","title":"Night Drive","artist":"Some Artist","album":"Alb","bpm":124.5,)"
        R"("key":"8A","genre":"House","rating":5,"play_count":12,"length_sec":312,)"
        R"("integrated_lufs":-8.95})");
    EXPECT_EQ(r["tracks"][1]["id"], "t3");
    EXPECT_EQ(r["tracks"][2]["id"], "t1");

    // created_at is selected last because its value cannot be known beforehand. The other columns
    // are compared as one list and the time on its own by its form.
    auto row = rows(
        "SELECT id, name, gig_type, mood, duration_min, bpm_min, bpm_max, "
        "energy_curve, user_brief, ai_reasoning, track_ids, exported_xml_path, "
        "created_at FROM ai_playlists");
    ASSERT_EQ(row.size(), 1u);
    std::vector<std::string> expected = {r["id"].get<std::string>(),
                                         "Dark Warehouse",
                                         "Warehouse",
                                         "Dark",
                                         "i:60",
                                         "r:118.500000",
                                         "r:130.000000",
                                         "build",
                                         "no vocals",
                                         "Because.",
                                         R"(["t1","t3","t1"])",
                                         "NULL"};
    // The range stops one short of the end and so leaves out created_at.
    EXPECT_EQ(std::vector<std::string>(row[0].begin(), row[0].end() - 1), expected);
    // The time must be in UTC, written as +00:00, with no fraction or one of exactly 3, 6 or 9
    // digits.
    EXPECT_TRUE(std::regex_match(
        row[0].back(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << row[0].back();
}

TEST_F(AiGenerateTest, SmallRequestUsesTheDefaultModelAndNoOptionalLines) {
    // The empty string means that the field is left out of the request. An unknown name and one
    // with different capitals must give the same default model.
    for (const char* model : {"fast", "Smart", ""}) {
        // Forgets the requests of the previous round, so that at(0) below is the one sent in this
        // round.
        test::messages_api().reset();
        answer_playlist({{"name", "x"}, {"track_ids", json::array()}, {"reasoning", ""}});
        json req = test::kSmallGenerateReq;
        if (*model != '\0') {
            req["model"] = model;
        }
        ASSERT_TRUE(call("generate_playlist", {{"req", req}}).ok) << model;
        json body = json::parse(test::messages_api().requests().at(0).body);
        EXPECT_EQ(body["model"], "claude-sonnet-5-5") << model;
        // The text is compared whole, which shows that fields that were not given leave no line
        // behind, not even an empty one.
        EXPECT_EQ(body["messages"][0]["content"],
                  "Gig type: Club\nMood: Warm\nTarget duration: ~45 minutes\n\n"
                  "Return ONLY the create_playlist tool call.");
    }
}

// The last three fields are what the command must return. The same track_ids are also expected in
// the stored row.
struct AnswerCase {
    const char* what;
    json reply;  // the whole Messages API reply
    std::string name;
    json track_ids;
    std::string reasoning;
};

TEST_F(AiGenerateTest, AnswersAreReadByTheirRules) {
    // Builds one create_playlist call. The input is passed through as it is, so a case can supply
    // something that is not even an object.
    auto block = [](json input) {
        return json{
            {"type", "tool_use"}, {"id", "u"}, {"name", "create_playlist"}, {"input", input}};
    };
    auto reply = [](json content) {
        return json{{"id", "m"},
                    {"model", "x"},
                    {"content", content},
                    {"usage",
                     {{"input_tokens", 1},
                      {"output_tokens", 2},
                      {"cache_creation_input_tokens", 3},
                      {"cache_read_input_tokens", nullptr}}}};
    };
    // One wrong element empties the whole id list: "x" and 5 together give no ids, not just "x".
    // An input that is no object gets the name "Untitled set", but an empty name that was given
    // stays empty. Of two create_playlist calls the later one counts. json::array keeps a content
    // of one block an array.
    const AnswerCase cases[] = {
        {"empty name kept",
         reply(json::array({block({{"name", ""}, {"track_ids", {"t1"}}, {"reasoning", "r"}})})),
         "",
         {"t1"},
         "r"},
        {"a list with a number is empty",
         reply(json::array({block({{"name", "N"}, {"track_ids", {"x", 5}}})})), "N", json::array(),
         ""},
        {"not an object", reply(json::array({block(json::array({1, 2}))})), "Untitled set",
         json::array(), ""},
        {"repeats kept, wrong reasoning type",
         reply(json::array(
             {block({{"name", "R"}, {"track_ids", {"t6", "t6", "t2"}}, {"reasoning", 5}})})),
         "R",
         {"t6", "t6", "t2"},
         ""},
        {"second call wins, other blocks ignored",
         reply(json::array(
             {block({{"name", "first"}}),
              {{"type", "text"}, {"text", "thinking aloud"}},
              {{"type", "thinking"}, {"thinking", "..."}},
              {{"type", "tool_use"}, {"name", "other_tool"}, {"input", {{"name", "no"}}}},
              block({{"name", "second"}, {"track_ids", {"t3"}}})})),
         "second",
         {"t3"},
         ""},
    };
    for (const auto& c : cases) {
        test::messages_api().answer({200, c.reply.dump()});
        test::RawAnswer a = call("generate_playlist", {{"req", test::kSmallGenerateReq}});
        ASSERT_TRUE(a.ok) << c.what << ": " << a.text;
        json r = a.value();
        EXPECT_EQ(r["name"], c.name) << c.what;
        EXPECT_EQ(r["track_ids"], c.track_ids) << c.what;
        EXPECT_EQ(r["tracks"].size(), c.track_ids.size()) << c.what;
        EXPECT_EQ(r["reasoning"], c.reasoning) << c.what;
        // This engine passes the cache count on as it came, unlike the claude tool, whose cached
        // tokens are added to the input count.
        EXPECT_EQ(r["usage"]["cache_creation_input_tokens"], 3) << c.what;
        // Selected by id because the rows of the earlier cases are still in the table.
        EXPECT_EQ(scalar("SELECT track_ids FROM ai_playlists WHERE id = '" +
                         r["id"].get<std::string>() + "'"),
                  c.track_ids.dump())
            << c.what;
    }
}

// A key without a value means that none is set, while an empty string is a key that was set to
// nothing. The tail fields have defaults, so most cases give just the first four.
struct ErrorCase {
    const char* what;
    std::optional<std::string> key;
    test::FakeReply reply;
    std::string error;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
    // False for cases that must fail before a request is sent. The number of requests seen by the
    // fake is checked against it.
    bool reaches_service = true;
    // The x-api-key the fake sees.
    std::string seen_key = "sk-secret-9f8e7d";
};

TEST_F(AiGenerateTest, FailuresGiveTheirTextsStoreNothingAndNeverShowTheKey) {
    const std::string secret = "sk-secret-9f8e7d";
    // A reply that is valid JSON but lacks a required field, so reading it must fail with the name
    // of that field.
    const std::string usage_lacking = json{
        {"id", "m"},
        {"model", "x"},
        {"content", json::array()},
        {"usage", {{"input_tokens", 1}}}}.dump();
    const std::string text_only =
        json{{"id", "m"},
             {"model", "x"},
             {"content", json::array({{{"type", "text"}, {"text", "no tool"}}})},
             {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}
            .dump();
    // A status with no known name is shown as "<unknown status code>", and a byte that is not
    // UTF-8 in the body is replaced. A key with a line break must be refused before sending,
    // because it would otherwise add a header line of its own.
    const ErrorCase cases[] = {
        {"no key",
         std::nullopt,
         {},
         "anthropic: ANTHROPIC_API_KEY not set. Add it in Settings.",
         false,
         false},
        {"refused key",
         secret,
         {401, R"({"type":"error"})"},
         R"(anthropic: 401 Unauthorized: {"type":"error"})"},
        {"empty key counts as none",
         std::string(),
         {401, "no"},
         "anthropic: ANTHROPIC_API_KEY not set. Add it in Settings.",
         false,
         false},
        {"overloaded",
         secret,
         {529, "busy \xff"},
         "anthropic: 529 <unknown status code>: busy \xEF\xBF\xBD"},
        {"too large", secret, {413, ""}, "anthropic: 413 Content Too Large: "},
        {"not JSON", secret, {200, "<html>"}, "http error: error decoding response body: ", true},
        {"usage lacks output_tokens",
         secret,
         {200, usage_lacking},
         "http error: error decoding response body: missing field `output_tokens`"},
        {"no tool call",
         secret,
         {200, text_only},
         "anthropic: model did not return a tool_use block"},
        {"key with a line break", secret + "\r\nx-evil: 1", {}, "http error: ", true, false},
    };
    for (const auto& c : cases) {
        // Clears the requests seen so far, so the count below is that of this case alone.
        test::messages_api().reset();
        test::messages_api().answer(c.reply);
        set_key(c.key);
        test::RawAnswer a = call("generate_playlist", {{"req", test::kSmallGenerateReq}});
        ASSERT_FALSE(a.ok) << c.what;
        if (c.prefix) {
            EXPECT_EQ(a.error().substr(0, c.error.size()), c.error) << c.what << ": " << a.error();
        } else {
            EXPECT_EQ(a.error(), c.error) << c.what;
        }
        // Searches the whole raw answer, not just the parsed error, so the key is also found if it
        // turns up in another part.
        EXPECT_EQ(a.text.find(secret), std::string::npos) << c.what;
        auto seen = test::messages_api().requests();
        EXPECT_EQ(seen.size(), c.reaches_service ? 1u : 0u) << c.what;
        // The size check above does not stop the test, so the list is tested again before its
        // first element is read.
        if (c.reaches_service && !seen.empty()) {
            EXPECT_EQ(seen[0].api_key, c.seen_key) << c.what;
        }
        EXPECT_EQ(stored_count(), "i:0") << c.what;
    }
}

// However the client came to hold an empty key, the service is not asked with it.
TEST_F(AiGenerateTest, AnEmptyKeyFromAnySourceIsNoKey) {
    // Without an env value the client gets a normal key first. That gives the case that clears the
    // key in Settings something to remove.
    struct Case {
        const char* what;
        std::optional<std::string> env;     // ANTHROPIC_API_KEY when the client is made
        std::optional<std::string> legacy;  // an empty value an earlier version stored
        bool clear_in_settings;
    };
    const Case cases[] = {
        {"cleared in Settings", std::nullopt, std::nullopt, true},
        {"an empty ANTHROPIC_API_KEY", "", std::nullopt, false},
        {"an empty ANTHROPIC_API_KEY and an empty stored key", "", "", false},
    };
    for (const Case& c : cases) {
        test::messages_api().reset();
        // A good reply is ready, so a request sent by mistake would succeed and show up below as a
        // stored row and a seen request.
        test::messages_api().answer({200, test::tool_reply({{"name", "n"}}).dump()});
        // The table lives on between cases, so the stored value of an earlier case has to go
        // first.
        sql("DELETE FROM meta WHERE key = 'anthropic_api_key'");
        if (c.legacy) {
            sql("INSERT INTO meta(key, value) VALUES ('anthropic_api_key', '" + *c.legacy + "')");
        }
        {
            // The variable must be set while the client is created and is restored when the block
            // ends. The optional allows for a case that leaves the environment as it is.
            std::optional<test::ScopedEnv> env;
            if (c.env) {
                env.emplace("ANTHROPIC_API_KEY", *c.env);
            }
            std::lock_guard lock(app_.app().anth->mu);
            app_.app().anth->client = anthropic::AnthropicClient::create();
            if (!c.env) {
                app_.app().anth->client.set_api_key(std::string(kKey));
            }
        }
        if (c.clear_in_settings) {
            ASSERT_TRUE(call("set_anthropic_key", {{"req", {{"apiKey", ""}}}}).ok) << c.what;
        }
        test::RawAnswer settings = call("get_settings");
        ASSERT_TRUE(settings.ok) << c.what;
        // The settings page and the generation must agree: an empty key is shown as no key and is
        // also refused as one.
        EXPECT_EQ(settings.value()["has_anthropic_key"], false) << c.what;

        EXPECT_EQ(call("generate_playlist", {{"req", test::kSmallGenerateReq}}).error(),
                  "anthropic: ANTHROPIC_API_KEY not set. Add it in Settings.")
            << c.what;
        EXPECT_TRUE(test::messages_api().requests().empty()) << c.what;
        EXPECT_EQ(stored_count(), "i:0") << c.what;
    }
}

TEST_F(AiGenerateTest, CandidatesAndEngineAreCheckedBeforeAnyEngineRuns) {
    set_provider("auto");
    set_key(std::nullopt);
    EXPECT_EQ(call("generate_playlist", {{"req", test::kSmallGenerateReq}}).error(),
              "No AI engine found. Install Claude Code or Codex (uses your existing "
              "subscription), or add an Anthropic API key in Settings.");
    json narrow = test::kSmallGenerateReq;
    narrow["bpmMin"] = 200;
    narrow["bpmMax"] = 100;
    // Leaves just tracks with a BPM. No number is both at least 200 and at most 100, so the list
    // of candidates is surely empty.
    sql("DELETE FROM tracks WHERE bpm IS NULL");
    // There is still no engine to choose at this point, yet the error is about the tracks. The
    // candidates are therefore checked before the engine.
    EXPECT_EQ(call("generate_playlist", {{"req", narrow}}).error(),
              "No tracks match the constraints. Widen the BPM range or sync first.");
    // In turn: the duration is missing, it has a fraction, a required text is null, and an
    // optional number is given as text. The error must mention "req", the argument at fault.
    for (const json& bad :
         {json{{"gigType", "a"}, {"mood", "b"}},
          json{{"gigType", "a"}, {"mood", "b"}, {"durationMin", 5.5}},
          json{{"gigType", nullptr}, {"mood", "b"}, {"durationMin", 5}},
          json{{"gigType", "a"}, {"mood", "b"}, {"durationMin", 5}, {"bpmMin", "x"}}}) {
        test::RawAnswer a = call("generate_playlist", {{"req", bad}});
        EXPECT_FALSE(a.ok) << bad.dump();
        EXPECT_NE(a.error().find("req"), std::string::npos) << a.error();
    }
    EXPECT_TRUE(test::messages_api().requests().empty());
    EXPECT_EQ(stored_count(), "i:0");
}

TEST_F(AiGenerateTest, CancelEndsTheWaitForTheReplyAtOnce) {
    // The fake takes the request but does not reply, so just a cancel or the time-out can end the
    // call.
    test::messages_api().answer({200, "", 0, /*hang=*/true});
    auto started = std::chrono::steady_clock::now();
    auto fut = std::async(std::launch::async, [&] {
        return call("generate_playlist", {{"req", test::kSmallGenerateReq}});
    });
    // The cancel is sent once the request has arrived, so it meets a call that is really waiting
    // for its reply.
    ASSERT_TRUE(test::messages_api().wait_for_request());
    EXPECT_TRUE(call("cancel_ai").ok);
    test::RawAnswer a = fut.get();
    EXPECT_EQ(a.error(), "AI generation cancelled");
    // A generous bound: it shows that the call did not wait for a time-out, without making the
    // test depend on the speed of the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(stored_count(), "i:0");
}

TEST_F(AiGenerateTest, TheWholeRequestIsBoundedEvenWhileTheBodyStreams) {
    auto& limits = anthropic::client_limits();
    const auto old = limits.request_timeout;
    // The client takes over the limit when it is created, so the shared value can be put back
    // straight after that and still hold for this client.
    limits.request_timeout = std::chrono::milliseconds(400);
    recreate_client();
    limits.request_timeout = old;
    // The body trickles in with pauses of 50 ms, well under the limit of 400 ms. A limit on
    // silence alone would not be reached, so the time-out shows that the total time is bounded.
    test::messages_api().answer({200, test::tool_reply({{"name", "n"}}).dump(), /*drip_ms=*/50});
    test::RawAnswer a = call("generate_playlist", {{"req", test::kSmallGenerateReq}});
    EXPECT_EQ(a.error().rfind("http error: Timeout was reached", 0), 0u) << a.error();
    EXPECT_EQ(stored_count(), "i:0");
}

TEST_F(AiGenerateTest, AnUnreachableServiceIsAnHttpError) {
    // Nothing is expected to listen on port 1 of the loopback address, so connecting fails at
    // once. The variable must be set before the client is made, which is when the address is read.
    test::ScopedEnv base("TRACKLUME_ANTHROPIC_BASE_URL", "http://127.0.0.1:1");
    recreate_client();
    test::RawAnswer a = call("generate_playlist", {{"req", test::kSmallGenerateReq}});
    EXPECT_EQ(a.error().rfind("http error: Couldn't connect to server", 0), 0u) << a.error();
}

TEST_F(AiGenerateTest, ConsecutiveRequestsReuseTheConnection) {
    for (int i = 0; i < 2; ++i) {
        answer_playlist({{"name", "n"}});
        ASSERT_TRUE(call("generate_playlist", {{"req", test::kSmallGenerateReq}}).ok);
    }
    auto seen = test::messages_api().requests();
    ASSERT_EQ(seen.size(), 2u);
    // The port is that of the client's side. A new connection would normally get another one, so
    // equal ports mean that the first connection was used again.
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(AiGenerateTest, ServerCertificatesAreVerified) {
    test::TempDir certs;
    const std::string cert = (certs / "cert.pem").string(), key = (certs / "key.pem").string();
    // Makes a self-signed certificate for the loopback address with the openssl command, which
    // must be installed. The name fits the host, but no known authority vouches for the
    // certificate.
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
        "-days 1 -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    httplib::SSLServer svr(cert.c_str(), key.c_str());
    // Written on a server thread and read by the test, hence atomic.
    std::atomic<bool> reached{false};
    svr.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
        reached = true;
        res.set_content(test::tool_reply({{"name", "n"}}).dump(), "application/json");
    });
    // Binding before the thread starts makes the port known here, so it can be put into the base
    // address.
    const int port = svr.bind_to_any_port("127.0.0.1");
    std::thread serve([&] { svr.listen_after_bind(); });
    {
        test::ScopedEnv base("TRACKLUME_ANTHROPIC_BASE_URL",
                             "https://127.0.0.1:" + std::to_string(port));
        recreate_client();
    }
    test::RawAnswer a = call("generate_playlist", {{"req", test::kSmallGenerateReq}});
    // The server thread has to be stopped and joined before the function ends, because destroying
    // a std::thread that can still be joined ends the program.
    svr.stop();
    serve.join();
    EXPECT_EQ(a.error().rfind("http error: SSL peer certificate or SSH remote key was not OK", 0),
              0u)
        << a.error();
    // The handshake must fail before the request is sent, so neither the key nor the prompt
    // reaches the handler.
    EXPECT_FALSE(reached);
}

TEST(AiKeySource, EnvironmentFirstThenTheStoredKey) {
    test::TempDir dir;
    auto db = tracklume::db::DbState::open(dir.path());
    // Gives the key a new client ends up with for one pair of environment value and stored value.
    // The stored row is removed first because the cases share one database.
    auto client_with = [&](std::optional<std::string> env, std::optional<std::string> stored) {
        {
            auto g = db->lock();
            g.conn().exec("DELETE FROM meta WHERE key = 'anthropic_api_key'");
            if (stored) {
                tracklume::db::set_meta(g.conn(), "anthropic_api_key", *stored);
            }
        }
        std::optional<test::ScopedEnv> e;
        if (env) {
            e.emplace("ANTHROPIC_API_KEY", *env);
        }
        // A key store of its own each time: the first read moves a legacy value into it.
        tracklume::platform::set_api_key_store(
            std::make_shared<tracklume::platform::MemoryKeyStore>());
        auto c = anthropic::AnthropicClient::create();
        anthropic::apply_stored_key(c, *db);
        return c.api_key();
    };
    using K = std::optional<std::string>;
    EXPECT_EQ(client_with(std::nullopt, std::nullopt), K());
    // An empty stored value counts as none. An empty environment value stays as an empty string if
    // there is nothing else, but a stored key replaces it. A filled environment value wins over
    // the stored key.
    EXPECT_EQ(client_with(std::nullopt, ""), K());
    EXPECT_EQ(client_with(std::nullopt, "sk-legacy"), K("sk-legacy"));
    EXPECT_EQ(client_with("sk-env", "sk-legacy"), K("sk-env"));
    EXPECT_EQ(client_with("", std::nullopt), K(""));
    EXPECT_EQ(client_with("", "sk-legacy"), K("sk-legacy"));
}

// The recent list is handed to the prompt builder directly, so these cases need no play history in
// a database.
struct PromptCase {
    json req;
    std::vector<std::string> recent;
    std::string prompt;
};

TEST(AiPrompts, UserPromptLines) {
    // Starts with a line break, which gives the blank line between the last field and the closing
    // instruction.
    const std::string end = "\nReturn ONLY the create_playlist tool call.";
    const std::string head = "Gig type: Club\nMood: Warm\nTarget duration: ~45 minutes\n";
    auto with = [](json extra) {
        // A copy, so the shared request stays as it is. The update adds new fields and overwrites
        // those that are there.
        json r = test::kSmallGenerateReq;
        r.update(extra);
        return r;
    };
    std::vector<std::string> thirty;
    std::string thirty_joined;
    for (int i = 0; i < 30; ++i) {
        thirty.push_back("r" + std::to_string(i));
        // Builds the expected text "r0, r1, r2" and so on, with no comma before the first id.
        thirty_joined += (i > 0 ? ", r" : "r") + std::to_string(i);
    }
    // An open end of the BPM range is shown as a dash. Halves are rounded to the even number:
    // 126.5 gives 126, but 121.5 gives 122 and 127.5 gives 128. An empty brief or room size still
    // gets its line, while an empty id list gets none. Recent ids appear just when avoidRecent is
    // true and there are some.
    const PromptCase cases[] = {
        {test::kSmallGenerateReq, {}, head + end},
        {with({{"bpmMin", 120}}), {}, head + "BPM range: 120 to \xE2\x80\x94\n" + end},
        {with({{"bpmMax", 126.5}}), {}, head + "BPM range: \xE2\x80\x94 to 126\n" + end},
        {with({{"bpmMin", 121.5}, {"bpmMax", 127.5}}), {}, head + "BPM range: 122 to 128\n" + end},
        {with({{"brief", ""}}), {}, head + "Extra notes: \n" + end},
        {with({{"roomSize", ""}}),
         {},
         "Gig type: Club\nRoom/crowd: \nMood: Warm\nTarget duration: ~45 minutes\n" + end},
        {with({{"mustIncludeIds", json::array()}, {"avoidRecent", true}}), {}, head + end},
        {with({{"avoidRecent", false}}), {"a"}, head + end},
        {with({{"avoidRecent", true}, {"mustIncludeIds", {"x", "y"}}}), thirty,
         head + "MUST INCLUDE these track ids (work them in): x, y\n" +
             "Try to avoid these recently-played track ids: " + thirty_joined + "\n" + end},
    };
    for (const auto& c : cases) {
        // The request goes through the same reader that rejects bad fields, so the cases also
        // cover how missing and empty fields reach the builder.
        auto req = tracklume::commands::read_generate_req(c.req);
        EXPECT_EQ(tracklume::commands::build_user_prompt(req, c.recent), c.prompt) << c.req.dump();
    }
}

}  // namespace
