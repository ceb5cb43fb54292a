/*
 * Runs a small HTTP server on loopback that records each POST to /v1/messages and answers with a
 * reply set beforehand, and prepares the environment in which the AI tests run. Server threads and
 * test code share the next reply, the list of seen requests and a generation counter, all under
 * one mutex, with one condition variable for both directions. The environment is built once, on
 * the first call of process(), and the accessors hand out parts of it. Each test starts and ends
 * by resetting the server and removing the fake tools, so nothing carries over to the next.
 */
#include "integration/ai_harness.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "ai/cli/provider.hpp"

namespace tracklume::test {

// The handler runs on the server's own threads, hence the lock around shared state. The port is
// bound before the listening thread starts, so base_url() is right as soon as the constructor
// returns.
FakeMessagesApi::FakeMessagesApi() {
    svr_.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
        FakeReply reply;
        uint64_t gen = 0;
        {
            // Recording the request, copying the reply and noting the generation happen under one
            // lock, so a reset() falls wholly before or wholly after them.
            std::lock_guard lock(mu_);
            SeenRequest seen;
            seen.path = req.path;
            // A missing header would otherwise read as an empty string, the same as a key sent
            // empty.
            seen.api_key = req.has_header("x-api-key") ? req.get_header_value("x-api-key")
                                                       : std::string("<absent>");
            seen.version = req.get_header_value("anthropic-version");
            seen.content_type = req.get_header_value("content-type");
            seen.body = req.body;
            seen.remote_port = req.remote_port;
            seen_.push_back(std::move(seen));
            // Copied, not moved: the same reply serves later requests until answer() or reset()
            // changes it.
            reply = next_;
            gen = generation_;
        }
        cv_.notify_all();
        if (reply.hang) {
            std::unique_lock lock(mu_);
            // Held until reset() raises the generation, say from 4 to 5, or for 30 seconds at
            // most. If the reset came between the two locks, the condition is already true and the
            // wait ends at once.
            cv_.wait_for(lock, std::chrono::seconds(30), [&] { return generation_ != gen; });
            res.status = 503;
            return;
        }
        res.status = reply.status;
        if (reply.drip_ms > 0) {
            // The provider runs after this handler has returned, when `reply` is gone, so the body
            // is kept alive by shared ownership.
            auto body = std::make_shared<std::string>(reply.body);
            int drip = reply.drip_ms;
            res.set_chunked_content_provider(
                "application/json", [body, drip](size_t offset, httplib::DataSink& sink) {
                    // Each call sends one byte and the server moves the offset on. A 3-byte body
                    // takes three pauses; the fourth call finds offset 3 and finishes.
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(drip));
                    return sink.write(body->data() + offset, 1);
                });
            return;
        }
        res.set_content(reply.body, "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
}

// The order matters: reset() frees held requests and clears the hang reply, so stopping need not
// wait out their 30 seconds. The thread must be joined before its member is destroyed, or the
// program terminates.
FakeMessagesApi::~FakeMessagesApi() {
    reset();
    svr_.stop();
    thread_.join();
}

void FakeMessagesApi::answer(FakeReply r) {
    std::lock_guard lock(mu_);
    next_ = std::move(r);
}

std::vector<SeenRequest> FakeMessagesApi::requests() {
    std::lock_guard lock(mu_);
    return seen_;
}

// Waiters of both kinds share the condition variable, so all are woken and each tests its own
// condition.
void FakeMessagesApi::reset() {
    {
        std::lock_guard lock(mu_);
        ++generation_;
        seen_.clear();
        next_ = FakeReply{};
    }
    cv_.notify_all();
}

// True at once if anything was seen since the last reset(), so waiting for a further request needs
// a reset() first.
bool FakeMessagesApi::wait_for_request() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !seen_.empty(); });
}

namespace {

// `tmp` must stay the first member, since the three paths after it are initialised from it.
struct Process {
    TempDir tmp;  // under the original temporary folder
    std::filesystem::path tools = tmp / "tools";
    std::filesystem::path home = tmp / "home";
    std::filesystem::path private_tmp = tmp / "tmp";
    std::unique_ptr<FakeMessagesApi> api;
};

// Built on the first call and never deleted, so references from messages_api() and tools_dir()
// hold until the process exits.
Process& process() {
    static Process* p = [] {
        auto* proc = new Process();
        std::filesystem::create_directories(proc->tools);
        std::filesystem::create_directories(proc->home);
        std::filesystem::create_directories(proc->private_tmp);
        const char* old = std::getenv("PATH");
        // The tools folder goes first so that a fake wins over an installed tool of the same name.
        std::string path = proc->tools.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("SHELL", (ai_fixtures() / "shells/fails").c_str(), 1);
        ::setenv("HOME", proc->home.c_str(), 1);
        ::setenv("TMPDIR", proc->private_tmp.c_str(), 1);
        // The scratch folder goes to the private temporary folder unless a test says so.
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("ANTHROPIC_API_KEY");
        // The fake is on loopback: a proxy set for the machine must not be asked for it.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // The server must exist before its address is exported, because the port is known only
        // after binding.
        proc->api = std::make_unique<FakeMessagesApi>();
        ::setenv("TRACKLUME_ANTHROPIC_BASE_URL", proc->api->base_url().c_str(), 1);
        // Called once PATH, SHELL and HOME are in place, so that the search path is worked out
        // from these values.
        ai_provider::login_path();
        return proc;
    }();
    return *p;
}

class AiEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { process(); }
};

// Registered during static initialisation, before the tests run; GoogleTest owns the object.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new AiEnvironment);

}  // namespace

// Signal 0 delivers nothing and only asks whether the process exists. Any error but ESRCH, such as
// a lack of permission, means that it does.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return errno == ESRCH;
    }
    // A zombie has ended; PID 1 may take its time to reap what was reparented to it.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses, so the last one counts: in "42 (a)
    // b) Z 1" it is at index 8, and the state letter at 10.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool ends_within_two_seconds(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

FakeMessagesApi& messages_api() {
    return *process().api;
}

const std::filesystem::path& tools_dir() {
    return process().tools;
}

nlohmann::json tool_reply(const nlohmann::json& input) {
    nlohmann::json block = {
        {"type", "tool_use"}, {"id", "toolu_1"}, {"name", "create_playlist"}, {"input", input}};
    return {{"id", "msg_1"},
            {"model", "claude-sonnet-5-5"},
            {"content", nlohmann::json::array({block})},
            {"usage", {{"input_tokens", 120}, {"output_tokens", 30}}}};
}

void expect_document(const std::string& fixture, const std::string& actual) {
    const std::filesystem::path expected = ai_fixtures() / "expected" / fixture;
    if (read_file(expected) != actual) {
        // Left beside the build for a look with diff.
        const std::filesystem::path seen = std::filesystem::current_path() / "ai-actual" / fixture;
        // The failure is not fatal, so the test goes on after it.
        write_file(seen, actual);
        ADD_FAILURE() << fixture << " differs from the fixture; the actual text is in " << seen;
    }
}

AiTest::AiTest() {
    messages_api().reset();
    for (const char* t : {"claude", "codex"}) {
        remove_tool(t);
    }
}

// Runs before the members and the LibraryTest base are destroyed, so a call still held by the fake
// is let go first.
AiTest::~AiTest() {
    messages_api().reset();
    for (const char* t : {"claude", "codex"}) {
        remove_tool(t);
    }
}

// Throws if the link is already there, so a second install in one test needs remove_tool() first.
void AiTest::install_tool(const std::string& name) const {
    std::filesystem::create_symlink(ai_fixtures() / "bin" / name, tools_dir() / name);
}

void AiTest::remove_tool(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(tools_dir() / name, ec);
}

void AiTest::set_key(std::optional<std::string> key) {
    std::lock_guard lock(app_.app().anth->mu);
    app_.app().anth->client.set_api_key(std::move(key));
}

void AiTest::set_provider(const std::string& p) {
    sql("INSERT OR REPLACE INTO meta(key, value) VALUES ('ai_provider', '" + p + "')");
}

// Six tracks: four candidates in the order t6, t1, t3, t2 (t6 and t1 tie on rating and
// plays; t6 was added later), a 59-second track and one without a title.
void AiTest::seed_small_library() {
    // t2 has no length and still is a candidate, while t4 with 59 seconds is not: an unknown
    // length does not count as short.
    sql("INSERT INTO tracks (id, title, artist, album, bpm, key, genre, rating, play_count, "
        "length_sec, integrated_lufs, date_added) VALUES "
        "('t1', 'Night Drive', 'Some Artist', 'Alb', 124.5, '8A', 'House', 5, 12, 312, -8.95, "
        "'2024-01-03'),"
        "('t2', 'Caf\xC3\xA9 on a title that runs on and on, well past sixty characters', NULL, "
        "NULL, 125.5, NULL, 'Progressive Melodic Techno Extended', NULL, NULL, NULL, NULL, "
        "'2024-01-01'),"
        "('t3', 'Pipe | Dream', 'An Artist Whose Name Is Longer Than Forty Chars', NULL, NULL, "
        "'11B', 'Techno', 3, 40, 200, -10.25, '2024-01-02'),"
        "('t4', 'Short Intro', 'Someone', NULL, 122.0, '1A', 'House', 5, 7, 59, NULL, "
        "'2024-01-04'),"
        "('t5', NULL, 'Nobody', NULL, 122.0, '1A', 'House', 5, 9, 300, NULL, '2024-01-04'),"
        "('t6', 'Slow Burn', 'Other', NULL, 128.0, '5A', 'Deep House', 5, 12, 400, -7.0, "
        "'2024-01-05')");
}

}  // namespace tracklume::test
