/*
 * Runs one playlist request through the `claude` or `codex` command-line tool and turns what the
 * tool leaves behind into a CliResult. Both runners find the program with find_cli, work in the
 * scratch folder and start the tool through run_with_stdin. They differ in where the answer is:
 * Claude's is a JSON document on standard output, Codex's a file it was told to write. Failures
 * become AppError messages meant for the user, with the end of the tool's standard error added
 * when there was no result at all.
 */
#include "ai/cli/cli_engine.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>

#include "ai/cli/provider.hpp"
#include "error.hpp"
#include "support/folders.hpp"
#include "support/text.hpp"

namespace tracklume::ai_provider {

namespace {

// Turns a parse failure into an empty result, for callers that have something else to try. Only
// AppError is caught; other exceptions pass through.
std::optional<json::Json> try_parse(std::string_view text) {
    try {
        return json::parse_strict(text);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

// The answer document of `claude -p --output-format json`: the whole output as one JSON
// value, else the last line that holds a JSON object.
std::optional<json::Json> claude_document(const std::string& out) {
    // Every string_view below points into this local copy, so it has to outlive the loop.
    const std::string text = support::lossy_utf8(out);
    // Any JSON value is accepted here, while the line search below insists on an object.
    // run_claude copes with a value that isn't one.
    if (auto whole = try_parse(trim_ascii(text))) {
        return whole;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        // Walks backwards one line at a time. With "log\n{}\n" the final newline is stripped
        // first, then `line` is "{}" and `rest` becomes "log\n"; the object is returned without
        // "log" being looked at.
        size_t nl = rest.rfind('\n', rest.size() - 1);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = rest;
            rest = {};
        } else if (nl + 1 == rest.size()) {
            rest.remove_suffix(1);
            continue;
        } else {
            line = rest.substr(nl + 1);
            rest = rest.substr(0, nl + 1);
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // A line such as `42` is valid JSON too, but a stray number or string in the log isn't the
        // answer document, so the search goes on.
        if (auto v = try_parse(trim_ascii(line)); v && v->is_object()) {
            return v;
        }
    }
    return std::nullopt;
}

// Reads one token count leniently: a missing key, a fraction, text or a negative number counts as
// 0, so odd usage data can't fail a run that has an answer.
uint64_t counter(const json::Json& usage, const char* key) {
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_integer()) {
        return 0;
    }
    // Tested before the signed read because is_number_integer is true for both kinds, and a value
    // above the int64_t range would not survive the signed path.
    if (it->is_number_unsigned()) {
        return it->get<uint64_t>();
    }
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// Saturates instead of wrapping: 5,000,000,000 becomes 4,294,967,295, where a plain cast would
// give 705,032,704.
uint32_t clamp_u32(uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// A file in the scratch folder that is deleted (quietly) however the run ends.
struct ScratchFile {
    std::filesystem::path path;
    explicit ScratchFile(std::filesystem::path p) : path(std::move(p)) {}
    // A copy would delete the file when it is destroyed, while the original still needs it.
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do, least of all while another exception is unwinding.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

// The result is a view into the caller's text and lives no longer than that text. Input of nothing
// but white space gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view kWhite = " \t\n\r\f\v";
    auto b = s.find_first_not_of(kWhite);
    if (b == std::string_view::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(kWhite) - b + 1);
}

std::string tail(std::string_view err) {
    const std::string text = support::lossy_utf8(err);
    std::string_view t = trim_ascii(text);
    if (t.size() > 600) {
        size_t pos = t.size() - 600;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves forward past
        // them. For 700 bytes it starts at 100; if that is the second byte of an "é", it moves to
        // 101 and 599 bytes remain.
        while (pos < t.size() && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) {
            ++pos;
        }
        t.remove_prefix(pos);
    }
    return std::string(t);
}

CliResult run_claude(const CliRequest& request, const Notifier::Wait* cancel) {
    auto program = find_cli("claude");
    if (!program) {
        throw AppError::other(
            "Claude Code isn't installed. Install it from Anthropic's website, or pick another "
            "AI engine in Settings.");
    }
    CliCommand command;
    command.program = *program;
    command.cwd = scratch_dir();
    // The system prompt and the schema travel as arguments; the user's text goes to standard
    // input.
    command.args = {"-p",
                    "--output-format",
                    "json",
                    "--model",
                    request.strong ? "opus" : "sonnet",
                    "--tools",
                    "",
                    "--no-session-persistence",
                    "--strict-mcp-config",
                    "--setting-sources",
                    "",
                    "--system-prompt",
                    request.system,
                    "--json-schema",
                    json::dump(request.schema)};
    const ProcessOutput run = run_with_stdin(command, request.user, cancel);

    // The document decides whether the run succeeded; the exit status isn't consulted.
    std::optional<json::Json> doc = claude_document(run.out);
    if (!doc) {
        throw AppError::other(
            "Claude Code returned no result. Is it signed in? Run `claude` once in Terminal. " +
            tail(run.err));
    }
    // Stands in for a document that isn't an object, so the lookups below simply find nothing and
    // the run ends in "didn't return a playlist". It is a named variable because `d` may refer to
    // it.
    const json::Json empty = json::Json::object();
    const json::Json& d = doc->is_object() ? *doc : empty;
    // Checked before the answer is looked for, since in an error document `result` holds the
    // message and not a playlist.
    if (auto e = d.find("is_error"); e != d.end() && e->is_boolean() && e->get<bool>()) {
        auto r = d.find("result");
        throw AppError::other("Claude Code: " + (r != d.end() && r->is_string()
                                                     ? r->get<std::string>()
                                                     : std::string("unknown error")));
    }
    CliResult result;
    // The structured answer wins if it is present and not null; otherwise `result` has to be a
    // string that itself contains JSON.
    if (auto so = d.find("structured_output"); so != d.end() && !so->is_null()) {
        result.answer = *so;
    } else if (auto r = d.find("result"); r != d.end() && r->is_string()) {
        auto parsed = try_parse(r->get<std::string>());
        if (!parsed) {
            throw AppError::other("Claude Code didn't return a playlist");
        }
        result.answer = std::move(*parsed);
    } else {
        throw AppError::other("Claude Code didn't return a playlist");
    }
    if (auto u = d.find("usage"); u != d.end() && u->is_object()) {
        // Cached input is reported under separate keys, so the three are added: 1,200 fresh,
        // 30,000 read from the cache and 0 written give 31,200. The sum is made in 64 bits and
        // clamped afterwards.
        result.input_tokens =
            clamp_u32(counter(*u, "input_tokens") + counter(*u, "cache_read_input_tokens") +
                      counter(*u, "cache_creation_input_tokens"));
        result.output_tokens = clamp_u32(counter(*u, "output_tokens"));
    }
    return result;
}

// Token counts stay 0 in this result, as nothing here reads any usage figures.
CliResult run_codex(const CliRequest& request, const Notifier::Wait* cancel) {
    auto program = find_cli("codex");
    if (!program) {
        throw AppError::other(
            "Codex isn't installed. Install it (npm i -g @openai/codex), or pick another AI "
            "engine in Settings.");
    }
    const std::filesystem::path dir = scratch_dir();
    // One id serves both names, so the files of a run belong together and runs at the same time
    // don't collide.
    const std::string id = support::uuid_v4();
    // Both files are made new, so nothing planted under their names is opened or followed;
    // each is deleted when the run ends only once it is ours. The tool then writes its
    // answer into the (empty) output file.
    const std::filesystem::path schema_path = dir / ("schema-" + id + ".json");
    const std::filesystem::path out_path = dir / ("out-" + id + ".json");
    create_private_file(schema_path, json::dump(request.schema));
    const ScratchFile schema_file(schema_path);
    create_private_file(out_path, {});
    const ScratchFile out_file(out_path);
    CliCommand command;
    command.program = *program;
    command.cwd = dir;
    command.args = {
        "exec",
        "--skip-git-repo-check",
        "--ephemeral",
        "--sandbox",
        "read-only",
        "--color",
        "never",
        "-c",
        request.strong ? "model_reasoning_effort=\"high\"" : "model_reasoning_effort=\"low\"",
        "--output-schema",
        support::path_text(schema_file.path),
        "-o",
        support::path_text(out_file.path),
        "-"};
    // No argument carries the system prompt here, so it goes in front of the user's text on
    // standard input, which the final "-" tells the tool to read.
    std::string input = request.system;
    input +=
        "\n\nDo not run any shell commands or edit files; answer directly from the data "
        "below.\n\n";
    input += request.user;

    // Both files go when the run ends, however it ends (the tool killed or never started
    // included).
    const ProcessOutput run = run_with_stdin(command, input, cancel);
    // At most 32 MiB are accepted. No value from the read is treated like an empty file, and both
    // end in the "no result" message.
    const std::string text =
        read_private_file(out_file.path, 32u << 20, "Codex output file").value_or("");

    const std::string lossy = support::lossy_utf8(text);
    std::string_view trimmed = trim_ascii(lossy);
    if (trimmed.empty()) {
        throw AppError::other(
            "Codex returned no result. Is it signed in? Run `codex` once in Terminal. " +
            tail(run.err));
    }
    CliResult result;
    // The parse error is rethrown with a prefix that tells the user which tool produced the bad
    // text.
    try {
        result.answer = json::parse_strict(trimmed);
    } catch (const AppError& e) {
        throw AppError::other("Codex returned invalid JSON: " + e.message());
    }
    return result;
}

}  // namespace tracklume::ai_provider
