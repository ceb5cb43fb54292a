// open_ai_chat: a Terminal chat with the user's claude or codex tool, wired to the
// library through the MCP server.

#include <optional>

#include "commands/ai/ai_engine.hpp"
#include "commands/ai/chat_launch.hpp"
#include "commands/commands.hpp"
#include "commands/library/export_common.hpp"
#include "db/db_state.hpp"
#include "python/bridge.hpp"

namespace tracklume::commands {

namespace fs = std::filesystem;
using ai_provider::Provider;

namespace {

// Tries the sources in order: a recognised name in the request, the resolved engine if it is
// Claude or Codex, then whichever tool is installed, claude first. An unrecognised name counts as
// none given. A recognised name also skips resolved_ai_engine() and its possible wait for the
// start-up key lookup.
Provider choose_engine(App& app, const std::optional<std::string>& asked) {
    if (auto named = asked ? ai_provider::provider_from_name(*asked) : std::nullopt) {
        return *named;
    }
    auto engine = resolved_ai_engine(app);
    if (engine == Provider::Claude || engine == Provider::Codex) {
        return *engine;
    }
    if (ai_provider::find_cli("claude")) {
        return Provider::Claude;
    }
    if (ai_provider::find_cli("codex")) {
        return Provider::Codex;
    }
    throw AppError::other("Install Claude Code or Codex to chat with your library.");
}

}  // namespace

std::string open_ai_chat(App& app, const Args& args) {
    auto asked = args.record("req", [](const json::Json& v) {
        json::Record r(v, "struct OpenChatReq");
        return r.opt_string("provider");
    });
    // Chosen before the database path is checked, so a user with neither tool is told to install
    // one first.
    Provider engine = choose_engine(app, asked);

    auto database = db::db_path();
    if (!database) {
        throw AppError::other("database not open");
    }
    chat::McpLaunch launch;
    launch.interpreter = python::python_bin();
    launch.server_script = python::script_path("mcp_server.py");
    // The launch carries the path, not this process's connection, because the server script runs
    // under its own interpreter.
    launch.database = *database;
    launch.export_folder = exports_dir();
    launch.writer_script = python::script_path("playlist_xml_writer.py");

    fs::path data_dir;
    try {
        data_dir = app.shell.app_data_dir();
    } catch (const AppError& e) {
        // Keeps the message but replaces the error's kind with Other.
        throw AppError::other(e.message());
    }
    return json::dump(json::Json(chat::open_chat_terminal(engine, launch, data_dir)));
}

}  // namespace tracklume::commands
