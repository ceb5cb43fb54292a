#pragma once

// The one way the core starts its Python helper scripts: it finds the project root, the
// interpreter and the scripts, prepares the environment every script gets, and runs a
// script either to its end (run_capture) or as a stream of output lines (spawn_streaming).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.hpp"
#include "support/stderr_keep.hpp"

namespace tracklume::python {

// The application's resource folder; recorded once by the setup step, later writes ignored.
void set_resource_dir(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> resource_dir();

std::filesystem::path project_root();
std::filesystem::path python_bin();
std::filesystem::path script_path(std::string_view file_name);
support::EnvList child_env();

// The same lookups for a given resource folder and project root.
std::filesystem::path python_bin_in(const std::optional<std::filesystem::path>& resources,
                                    const std::filesystem::path& root);
std::filesystem::path script_path_in(const std::optional<std::filesystem::path>& resources,
                                     const std::filesystem::path& root, std::string_view file_name);
std::filesystem::path models_dir_in(const std::optional<std::filesystem::path>& resources,
                                    const std::filesystem::path& root);
// The project root for an executable path (three levels up, else the current folder).
std::filesystem::path root_above(const std::filesystem::path& exe);

// Runs the script with `input` (when given) on its standard input and returns its whole
// standard output once it has exited 0. Of standard error only the first lines, which a
// failure quotes, are kept (at most 64 KiB); the rest is read and dropped.
std::string run_capture(std::string_view script, const std::optional<std::string_view>& input);

// A running script whose output the caller reads line by line. It leads its own process
// group (Child::kill ends what it started too). Its standard error is drained in the
// background so a chatty script never stalls; only its last line is kept.
struct StreamingChild {
    support::Child child;
    support::LineReader stdout_lines;
    std::shared_ptr<support::StderrTail> stderr_tail;

    // The last line with content the script wrote to standard error (bounded, valid
    // UTF-8), "" when none; meant for after the script has ended.
    std::string last_stderr_line();
};
StreamingChild spawn_streaming(std::string_view script, std::optional<std::string> input);

}  // namespace tracklume::python
