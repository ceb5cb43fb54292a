#pragma once

// The real setup step and dispatcher, driven in-process: a shell that records events, an
// application data folder and project root in temporary folders, and a blocking call.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "support/json.hpp"
#include "testing/project_root.hpp"
#include "testing/temp_dir.hpp"

namespace tracklume::test {

class RecordingShell : public shell::Shell {
  public:
    explicit RecordingShell(std::filesystem::path data) : data_(std::move(data)) {}
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        {
            std::lock_guard lock(mu_);
            events_.emplace_back(std::string(event), payload);
        }
        cv_.notify_all();
    }
    std::filesystem::path app_data_dir() override { return data_; }
    std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    // Waits until at least `n` events have been sent; false when `limit` passes first.
    bool wait_for_events(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    }

  private:
    std::filesystem::path data_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

struct CallResult {
    bool ok;
    nlohmann::json value;  // the result, or the error text as a JSON string
    std::string error() const { return ok ? std::string() : value.get<std::string>(); }
};

class TestApp {
  public:
    // The start-up read of the stored key runs in the background; the tests start from its
    // end, as a user who opens a page a moment after launch does.
    TestApp() : shell_(data_.path()) {
        app_ = lib::setup(shell_);
        app_->key_lookup->wait_settled(std::chrono::seconds(30));
    }

    lib::App& app() { return *app_; }
    RecordingShell& shell() { return shell_; }
    const FakeProjectRoot& root() const { return root_; }
    const std::filesystem::path& data_dir() const { return data_.path(); }

    // Starts a call; the future completes with its answer.
    std::future<CallResult> start(const std::string& cmd, lib::Payload args) {
        auto promise = std::make_shared<std::promise<CallResult>>();
        auto fut = promise->get_future();
        bool handled = lib::dispatch(*app_, cmd, std::move(args), [promise](lib::Answer a) {
            promise->set_value({a.ok, nlohmann::json::parse(a.json)});
        });
        if (!handled)
            promise->set_value({false, nlohmann::json(lib::not_found_message(cmd))});
        return fut;
    }
    std::future<CallResult> start(const std::string& cmd,
                                  nlohmann::json args = nlohmann::json::object()) {
        return start(cmd, lib::Payload::from_json(std::move(args)));
    }
    CallResult call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        return start(cmd, std::move(args)).get();
    }

  private:
    FakeProjectRoot root_;
    TempDir data_;
    RecordingShell shell_;
    std::unique_ptr<lib::App> app_;
};

}  // namespace tracklume::test
