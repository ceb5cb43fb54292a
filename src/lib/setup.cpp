/*
 * Builds the App in dependency order, with the database and the client in place before the key
 * lookup that uses both. An AppError on the way ends the process through fatal_stop, so a returned
 * App is fully populated.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "ai/messages_api/key_lookup.hpp"
#include "error.hpp"
#include "lib/app.hpp"
#include "python/bridge.hpp"

namespace tracklume::lib {

void fatal_stop(std::string_view step, std::string_view detail) {
    std::string line = "tracklume: " + std::string(step) + ": " + std::string(detail) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Skips destructors and exit handlers, hence the explicit flush above.
    std::_Exit(101);
}

std::unique_ptr<App> setup(shell::Shell& shell) {
    namespace fs = std::filesystem;
    fs::path data_dir;
    try {
        data_dir = shell.app_data_dir();
    } catch (const AppError& e) {
        fatal_stop("app data dir", e.diagnostic());
    }

    python::set_resource_dir(shell.resource_dir());

    fs::path db_folder = data_dir;
    fs::path project_data = python::project_root() / "data";
    std::error_code ec;
    // With the error_code overload a failed check counts as "not there" instead of throwing, and
    // the app data folder stays in use.
    if (fs::exists(project_data, ec)) {
        db_folder = project_data;
    }

    auto app = std::make_unique<App>(App{shell, nullptr, nullptr, nullptr, nullptr});
    try {
        app->db = db::DbState::open(db_folder);
    } catch (const AppError& e) {
        fatal_stop("open db", e.diagnostic());
    }

    auto anth = std::make_unique<anthropic::AnthropicState>();
    try {
        anth->client = anthropic::AnthropicClient::create();
    } catch (const AppError& e) {
        fatal_stop("https client", e.diagnostic());
    }
    app->anth = std::move(anth);
    app->cancel = std::make_unique<CancelState>();
    // Started last because it is handed the objects that app->anth and app->db own.
    app->key_lookup = anthropic::KeyLookupHandle(anthropic::KeyLookup::start(*app->anth, *app->db));
    return app;
}

}  // namespace tracklume::lib
