// The key store against a real Secret Service, and without one. Run by CTest through
// tests/support/with_keyring.sh (a private D-Bus session with gnome-keyring unlocked by
// an empty password) and, for the NoService cases, with no session bus at all.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "db/db_state.hpp"
#include "error.hpp"
#include "platform/key_store.hpp"
#include "testing/headless.hpp"
#include "testing/temp_dir.hpp"

using namespace tracklume;
using nlohmann::json;

namespace {

TEST(SecretService, StoresReplacesReadsAndDeletesTheItem) {
    auto s = platform::make_secret_service_store();
    s->remove();
    EXPECT_EQ(s->read(), std::nullopt);
    const std::string hostile = "sk-ant-'\"$(x)`y`\\ \u00e9\u6f22\n";
    s->write("sk-first");
    s->write(hostile);
    EXPECT_EQ(s->read(), hostile);
    // A second handle (a new process would do the same) sees the same item.
    EXPECT_EQ(platform::make_secret_service_store()->read(), hostile);
    s->remove();
    EXPECT_EQ(s->read(), std::nullopt);
    s->remove();
}

TEST(SecretService, RefusesKeyWithNulCharacter) {
    auto s = platform::make_secret_service_store();
    EXPECT_THROW(s->write(std::string("sk\0x", 4)), AppError);
}

// The key through the real host and the real keyring: saved by one run, there for the
// next; a legacy value in meta moved into the keyring by the first read; cleared for good.
TEST(SecretService, HostKeepsTheKeyInTheKeyringAcrossRestarts) {
    auto store = platform::make_secret_service_store();
    store->remove();
    test::TempDir root;
    std::filesystem::create_directories(root / "data");
    support::EnvList env = {{"TRACKLUME_PROJECT_ROOT", root.path().native()},
                            {"HOME", root.path().native()}};
    auto run = [&](const std::string& cmd, const json& args) {
        test::HeadlessHost host(env);
        json answer = host.call(cmd, args);
        host.finish();
        EXPECT_FALSE(answer.contains("err")) << answer;
        return answer["ok"];
    };
    const json save = {{"req", {{"apiKey", "sk-kept"}}}};
    EXPECT_EQ(run("set_anthropic_key", save), nullptr);
    EXPECT_EQ(store->read(), "sk-kept");
    json s = run("get_settings", json::object());
    EXPECT_EQ(s["has_anthropic_key"], true);
    EXPECT_EQ(s["anthropic_key_source"], "stored");

    EXPECT_EQ(run("set_anthropic_key", {{"req", {{"apiKey", ""}}}}), nullptr);
    EXPECT_EQ(store->read(), std::nullopt);
    EXPECT_EQ(run("get_settings", json::object())["anthropic_key_source"], "none");

    {
        auto db = db::DbState::open(root / "data");
        auto g = db->lock();
        db::set_meta(g.conn(), "anthropic_api_key", "sk-legacy");
    }
    s = run("get_settings", json::object());
    EXPECT_EQ(s["anthropic_key_source"], "stored");
    EXPECT_EQ(s["has_anthropic_key"], true);
    EXPECT_EQ(store->read(), "sk-legacy");
    {
        auto db = db::DbState::open(root / "data");
        auto g = db->lock();
        EXPECT_EQ(db::get_meta(g.conn(), "anthropic_api_key"), std::nullopt);
    }
    store->remove();
}

// A locked keyring whose unlock prompt nobody answers (run by with_locked_keyring.sh):
// the host serves commands at once, and the calls that need the keyring end with a clear
// error at the key store's deadline instead of hanging.
TEST(LockedKeyring, HostAnswersAtOnceAndKeyCallsEndAtTheDeadline) {
    const char* display = std::getenv("TRACKLUME_TEST_PROMPT_DISPLAY");
    ASSERT_NE(display, nullptr) << "run through tests/support/with_locked_keyring.sh";
    platform::make_secret_service_store()->write("sk-locked");
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path "
                          "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                          "\"['/org/freedesktop/secrets/aliases/default']\" >/dev/null"),
              0);
    // From now on an access opens the password prompt on a display nobody watches.
    ASSERT_EQ(
        std::system(("dbus-update-activation-environment DISPLAY=" + std::string(display)).c_str()),
        0);

    test::TempDir root;
    std::filesystem::create_directories(root / "data");
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    test::HeadlessHost host(
        {{"TRACKLUME_PROJECT_ROOT", root.path().native()}, {"HOME", root.path().native()}});
    json first = host.call("set_ai_provider", {{"req", {{"provider", "api"}}}});
    EXPECT_EQ(first["ok"], nullptr) << first;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

    host.send({{"id", "save"},
               {"cmd", "set_anthropic_key"},
               {"args", {{"req", {{"apiKey", "sk-new"}}}}}});
    host.send({{"id", "settings"}, {"cmd", "get_settings"}, {"args", json::object()}});
    const auto asked = Clock::now();
    host.send(
        {{"id", "quick"}, {"cmd", "set_ai_provider"}, {"args", {{"req", {{"provider", "auto"}}}}}});
    std::map<std::string, json> answers;
    while (answers.size() < 3) {
        json a = host.next();
        if (a.contains("id")) {
            answers[a["id"].get<std::string>()] = a;
            if (answers.size() == 1) {
                EXPECT_EQ(a["id"], "quick") << "a quick command waited for the keyring";
                EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
            }
        }
    }
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(40));
    EXPECT_EQ(answers["save"]["err"],
              "The key store did not answer within 25 seconds (is the keyring locked and "
              "waiting for its password?)");
    EXPECT_EQ(answers["settings"]["ok"]["has_anthropic_key"], false);
    EXPECT_EQ(answers["settings"]["ok"]["anthropic_key_source"], "none");
    host.finish();
}

TEST(NoService, EveryRequestFailsWithClearError) {
    auto s = platform::make_secret_service_store();
    for (int op = 0; op < 3; ++op) {
        try {
            if (op == 0) {
                (void)s->read();
            } else if (op == 1) {
                s->write("sk-x");
            } else {
                s->remove();
            }
            ADD_FAILURE() << "request " << op << " succeeded without a Secret Service";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Other);
            EXPECT_NE(e.display().find("No Secret Service is running"), std::string::npos)
                << e.display();
            EXPECT_EQ(e.display().find("sk-x"), std::string::npos);
        }
    }
}

}  // namespace
