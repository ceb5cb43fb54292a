/*
 * Both ways of running a script meet in start, which works out interpreter, script, working folder
 * and environment afresh for each launch. The only state shared between calls is the resource
 * folder, so it has to be recorded before the first launch; until then the lookups use the project
 * root. run_capture sees the child through to its exit and turns a non-zero code into an error,
 * while spawn_streaming returns a live child and leaves waiting and judging the exit code to its
 * caller.
 */
#include "python/bridge.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "error.hpp"
#include "support/folders.hpp"
#include "support/stderr_keep.hpp"
#include "support/text.hpp"

namespace tracklume::python {

namespace fs = std::filesystem;

namespace {

// Guards the two variables below. The flag is separate because an absent folder is also a valid,
// final setting.
std::mutex g_resource_mu;
bool g_resource_set = false;
std::optional<fs::path> g_resource_dir;

// The error_code overload makes a path that cannot be examined count as missing instead of
// throwing.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Order is priority: the first candidate that exists wins.
std::optional<std::string> first_existing(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        if (entry_exists(c)) {
            return c;
        }
    }
    return std::nullopt;
}

// What a failed run_capture quotes of standard error: its first eight lines, bounded so
// that a script writing gigabytes there costs no memory.
constexpr size_t kSummaryLines = 8;
constexpr size_t kSummaryMaxBytes = 64u << 10;
// How much of a streaming script's last standard-error line is kept for a job's message.
constexpr size_t kTailLineMaxBytes = 300;

// The first eight lines of standard error, joined with " | ".
std::string stderr_summary(std::string_view err) {
    std::string text = support::lossy_utf8(err);
    std::string out;
    size_t pos = 0;
    // Blank lines count towards the limit and keep their separator: "a\r\n\nb" gives "a |  | b". A
    // final newline adds nothing, because pos then equals the text's size and the loop ends.
    for (size_t n = 0; n < kSummaryLines && pos < text.size(); ++n) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (n > 0) {
            out += " | ";
        }
        out += line;
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    return out;
}

// Shared by run_capture and spawn_streaming. A failed spawn is rethrown as AppError::python with
// the script's name, so their callers need not know SpawnError.
support::Child start(std::string_view script) {
    support::SpawnOptions opts;
    opts.program = python_bin().native();
    opts.args = {script_path(script).native()};
    // The project root is the working folder even when the script itself comes from the resource
    // folder.
    opts.cwd = project_root();
    opts.env = child_env();
    // The script leads its own process group: killing it ends the tools it started too,
    // and quitting can find it.
    opts.group = support::SpawnOptions::Group::Own;
    try {
        return support::Child::spawn(opts);
    } catch (const support::SpawnError& e) {
        throw AppError::python("spawn " + std::string(script) + ": " + e.text());
    }
}

}  // namespace

void set_resource_dir(std::optional<fs::path> dir) {
    std::lock_guard lock(g_resource_mu);
    if (g_resource_set) {
        return;
    }
    g_resource_set = true;
    g_resource_dir = std::move(dir);
}

// Returns a copy made under the lock, so callers can use it without holding the mutex.
std::optional<fs::path> resource_dir() {
    std::lock_guard lock(g_resource_mu);
    return g_resource_dir;
}

// "/a/b/c/d" goes to "/a/b/c", "/a/b", then "/a", which is returned. "/a/b" reaches "/" after two
// steps and falls back to the current folder, as does the "." that project_root passes when the
// executable is unknown.
fs::path root_above(const fs::path& exe) {
    fs::path p = exe;
    for (int i = 0; i < 3; ++i) {
        if (!p.has_relative_path()) {
            break;  // "/" or "" has no parent left
        }
        p = p.parent_path();
        if (i == 2) {
            return p;
        }
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

fs::path project_root() {
    if (const char* v = std::getenv("TRACKLUME_PROJECT_ROOT");
        v != nullptr && support::is_valid_utf8(v)) {
        return fs::path(v);
    }
    return root_above(support::current_exe().value_or(fs::path(".")));
}

// Only the bundled interpreter is tested for existence; the fallback path is returned unchecked,
// which is why run_capture tests the result.
fs::path python_bin_in(const std::optional<fs::path>& resources, const fs::path& root) {
    if (resources) {
        fs::path p = *resources / "python-runtime" / "bin" / "python3";
        if (entry_exists(p)) {
            return p;
        }
    }
    return root / "python" / ".venv" / "bin" / "python";
}

// Decided per script, so one missing from the resources falls back to the project tree while
// others still come from the bundle.
fs::path script_path_in(const std::optional<fs::path>& resources, const fs::path& root,
                        std::string_view file_name) {
    if (resources) {
        fs::path p = *resources / "python" / std::string(file_name);
        if (entry_exists(p)) {
            return p;
        }
    }
    return root / "python" / std::string(file_name);
}

// No existence test here: once a resource folder is set, models are looked for only there.
fs::path models_dir_in(const std::optional<fs::path>& resources, const fs::path& root) {
    return resources ? *resources / "stem-models" : root / "stem-models";
}

fs::path python_bin() {
    return python_bin_in(resource_dir(), project_root());
}
fs::path script_path(std::string_view file_name) {
    return script_path_in(resource_dir(), project_root(), file_name);
}

support::EnvList child_env() {
    support::EnvList env;
    const std::vector<std::string> prefixes = {"/opt/homebrew/bin/", "/usr/local/bin/",
                                               "/opt/local/bin/"};
    // Yields nothing when no candidate exists, and the tool's variable is then left out of the
    // list.
    auto tool = [&](const char* name, bool usr_bin) {
        std::vector<std::string> candidates;
        candidates.reserve(prefixes.size() + 1);
        for (const auto& p : prefixes) {
            candidates.push_back(p + name);
        }
        if (usr_bin) {
            candidates.push_back(std::string("/usr/bin/") + name);
        }
        return first_existing(candidates);
    };
    if (auto p = tool("ffmpeg", true)) {
        env.emplace_back("FFMPEG", *p);
    }
    if (auto p = tool("ffprobe", true)) {
        env.emplace_back("FFPROBE", *p);
    }
#ifdef __linux__
    // Debian and its kin install fpcalc in /usr/bin (libchromaprint-tools).
    constexpr bool kFpcalcInUsrBin = true;
#else
    constexpr bool kFpcalcInUsrBin = false;
#endif
    if (auto p = tool("fpcalc", kFpcalcInUsrBin)) {
        env.emplace_back("FPCALC", *p);
    }
    const char* path = std::getenv("PATH");
    std::string own_path = path != nullptr && support::is_valid_utf8(path) ? path : "";
    // The fixed folders come first, so their tools win over same-named ones on the user's own
    // PATH.
    env.emplace_back("PATH", "/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:" + own_path);
    fs::path models = models_dir_in(resource_dir(), project_root());
    env.emplace_back("TORCH_HOME", support::path_text(models / "torch"));
    env.emplace_back("HF_HOME", support::path_text(models / "huggingface"));
    // Hugging Face libraries then use only files already under HF_HOME and download nothing.
    env.emplace_back("HF_HUB_OFFLINE", "1");
    env.emplace_back("AUDIO_SEPARATOR_MODEL_DIR", support::path_text(models / "audio-separator"));
    env.emplace_back("NUMBA_CACHE_DIR",
                     support::path_text(support::temp_dir() / "tracklume-numba-cache"));
    return env;
}

std::string run_capture(std::string_view script, const std::optional<std::string_view>& input) {
    fs::path py = python_bin();
    if (!entry_exists(py)) {
        throw AppError::python("python interpreter not found at " + support::quoted_path(py) +
                               ". The bundled runtime is missing or dev venv isn't created.");
    }
    support::Child child = start(script);
    support::FirstLines err_head(kSummaryLines, kSummaryMaxBytes);
    support::Captured cap = support::communicate(child, input, &err_head);
    // Wait only after communicate has emptied the pipes: a script blocked on a full pipe would
    // never exit.
    int code = child.wait();
    if (code == 0) {
        return std::move(cap.out);
    }
    throw AppError::python(std::string(script) + " exited " + std::to_string(code) + ": " +
                           stderr_summary(err_head.text()));
}

StreamingChild spawn_streaming(std::string_view script, std::optional<std::string> input) {
    support::Child child = start(script);
    std::shared_ptr<support::StderrTail> tail;
    try {
        if (input) {
            // Written in the background so that a large input cannot block this call before the
            // caller starts reading output.
            support::write_in_background(std::move(child.stdin_fd()), std::move(*input));
        }
        tail = support::StderrTail::drain(std::move(child.stderr_fd()), kTailLineMaxBytes);
    } catch (const AppError&) {
        // No thread to feed or drain it: end it rather than leave it stalled.
        child.kill();
        // A failure to wait is swallowed so that the rethrow below still reports the original
        // error.
        try {
            child.wait();
        } catch (const AppError&) {
            // Reaped in the background then.
        }
        throw;
    }
    // Taken before the child is moved from, since the braces below are evaluated left to right.
    // The reader gets just the descriptor number; the Child beside it still owns the pipe.
    int out_fd = child.stdout_fd().get();
    return StreamingChild{std::move(child), support::LineReader(out_fd), std::move(tail)};
}

std::string StreamingChild::last_stderr_line() {
    // A script that has exited has written all it will; a grandchild that still holds the
    // pipe open only delays the answer this long.
    constexpr std::chrono::milliseconds kGrace{1000};
    return stderr_tail ? stderr_tail->last_line(kGrace) : std::string();
}

}  // namespace tracklume::python
