#pragma once

// Drives the real tracklume-headless process over its JSON-lines protocol.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace tracklume::test {

class HeadlessHost {
  public:
    explicit HeadlessHost(support::EnvList env) {
        support::SpawnOptions opts;
        opts.program = TRACKLUME_HEADLESS_BIN;
        opts.env = std::move(env);
        opts.err = support::SpawnOptions::Stdio::Pipe;
        child_.emplace(support::Child::spawn(opts));
        reader_ = support::LineReader(child_->stdout_fd().get());
        support::drain_in_background(std::move(child_->stderr_fd()));
    }

    pid_t pid() const { return child_->pid(); }

    void send_line(const std::string& line) {
        std::string l = line + "\n";
        std::string_view rest = l;
        while (!rest.empty()) {
            ssize_t n = ::write(child_->stdin_fd().get(), rest.data(), rest.size());
            if (n <= 0)
                throw std::runtime_error("write to host failed");
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }
    void send(const nlohmann::json& request) { send_line(request.dump()); }

    // The next output line as JSON; throws at end of output.
    nlohmann::json next() {
        auto line = reader_.read_line();
        if (!line)
            throw std::runtime_error("host output ended");
        return nlohmann::json::parse(*line);
    }

    // Sends one call and reads until its answer; events seen meanwhile are kept.
    nlohmann::json call(const std::string& cmd,
                        const nlohmann::json& args = nlohmann::json::object()) {
        int id = next_id_++;
        send({{"id", id}, {"cmd", cmd}, {"args", args}});
        for (;;) {
            nlohmann::json msg = next();
            if (msg.contains("event")) {
                events.push_back(msg);
            } else if (msg["id"] == id) {
                return msg;
            } else {
                stray.push_back(msg);
            }
        }
    }

    // Closes standard input and waits for the host to exit; the rest of its output is returned.
    std::vector<nlohmann::json> finish(int* exit_code = nullptr) {
        child_->stdin_fd().reset();
        std::vector<nlohmann::json> rest;
        while (auto line = reader_.read_line())
            rest.push_back(nlohmann::json::parse(*line));
        int code = child_->wait();
        if (exit_code != nullptr)
            *exit_code = code;
        return rest;
    }

    std::vector<nlohmann::json> events;
    std::vector<nlohmann::json> stray;

  private:
    std::optional<support::Child> child_;
    support::LineReader reader_;
    int next_id_ = 1;
};

}  // namespace tracklume::test
