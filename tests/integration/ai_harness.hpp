#pragma once

// Shared set-up of the AI playlist tests: a tools folder first on PATH where a test puts
// the fake `claude` and `codex` (tests/fixtures/ai), a login shell that adds nothing, a
// private temporary folder, and a loopback Messages API fake that the application's client
// is pointed at. Everything process-wide is fixed before the first test, because the
// search path is computed once per process.

#include <httplib.h>
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/library_harness.hpp"

namespace tracklume::test {

inline std::filesystem::path ai_fixtures() {
    return std::filesystem::path(TRACKLUME_FIXTURES_DIR) / "ai";
}

// One request the fake received.
struct SeenRequest {
    std::string path;
    std::string api_key;  // x-api-key as sent ("<absent>" when missing)
    std::string version;
    std::string content_type;
    std::string body;
    int remote_port = 0;  // the client's end of the connection
};

// What the fake answers to the next requests.
struct FakeReply {
    int status = 200;
    std::string body;
    // Sends the body a byte at a time with this pause between bytes.
    int drip_ms = 0;
    // Holds the request until the test ends.
    bool hang = false;
};

class FakeMessagesApi {
  public:
    FakeMessagesApi();
    ~FakeMessagesApi();
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer(FakeReply r);
    std::vector<SeenRequest> requests();
    // Releases held requests and forgets what was seen.
    void reset();
    // Blocks until a request has arrived (or a second has passed).
    bool wait_for_request();

  private:
    httplib::Server svr_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    FakeReply next_;
    std::vector<SeenRequest> seen_;
    uint64_t generation_ = 0;
};

// Whether the process has ended (a zombie counts as ended).
bool ended(pid_t pid);
// Waits up to two seconds for the process to end; false when it still runs then.
bool ends_within_two_seconds(pid_t pid);

// The process-wide pieces (set up before the first test).
FakeMessagesApi& messages_api();
const std::filesystem::path& tools_dir();

// generate_playlist requests: one with every field, one with the required fields alone.
inline const nlohmann::json kFullGenerateReq = {
    {"gigType", "Warehouse"}, {"roomSize", "500 cap"},
    {"mood", "Dark"},         {"durationMin", 60},
    {"bpmMin", 118.5},        {"bpmMax", 130},
    {"energyCurve", "build"}, {"brief", "no vocals"},
    {"avoidRecent", true},    {"mustIncludeIds", {"t1", "t3"}},
    {"model", "smart"}};
inline const nlohmann::json kSmallGenerateReq = {
    {"gigType", "Club"}, {"mood", "Warm"}, {"durationMin", 45}};

// A Messages API reply carrying one create_playlist call with `input`.
nlohmann::json tool_reply(const nlohmann::json& input);

// Compares a whole document with tests/fixtures/ai/expected/<fixture>, byte for byte.
void expect_document(const std::string& fixture, const std::string& actual);

class AiTest : public LibraryTest {
  protected:
    AiTest();
    ~AiTest() override;

    TempDir control_;
    ScopedEnv control_env_{"FAKE_AI_DIR", control_.path().string()};

    // Puts the fake tool `name` ("claude" or "codex") into the tools folder or takes it out.
    void install_tool(const std::string& name) const;
    void remove_tool(const std::string& name) const;
    // Sets up the fake tool's next run (see tests/fixtures/ai/fake_cli.py).
    void tool_file(const std::string& name, const std::string& ext, const std::string& content) {
        write_file(control_ / (name + ext), content);
    }
    std::string tool_seen(const std::string& name, const std::string& ext) const {
        return read_file(control_ / (name + ext));
    }
    void set_key(std::optional<std::string> key);
    void set_provider(const std::string& p);
    void seed_small_library();
};

}  // namespace tracklume::test
