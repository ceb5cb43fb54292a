// The AI settings: where the API key comes from, the engine preference, and the key itself.

#include "ai/cli/provider.hpp"
#include "ai/messages_api/key_lookup.hpp"
#include "ai/messages_api/key_source.hpp"
#include "ai/messages_api/stored_key.hpp"
#include "commands/ai/ai_engine.hpp"
#include "commands/commands.hpp"
#include "db/db_state.hpp"
#include "support/text.hpp"

namespace tracklume::commands {

namespace {

json::OrderedJson path_or_null(const std::optional<std::filesystem::path>& p) {
    return p ? json::OrderedJson(support::path_text(*p)) : json::OrderedJson(nullptr);
}

}  // namespace

// More than a read: when the client holds no key yet, a non-empty stored key is loaded into it, so
// has_key already counts that key. The client's mutex is held just for this step, not for the
// searches for the command-line tools.
std::string get_settings(App& app, const Args&) {
    bool env_set = anthropic::env_key().has_value();
    std::optional<std::string> stored = anthropic::read_stored_key(*app.db);

    bool has_key = false;
    {
        std::lock_guard lock(app.anth->mu);
        if (!app.anth->client.has_key() && stored && !stored->empty()) {
            app.anth->client.set_api_key(*stored);
        }
        has_key = app.anth->client.has_key();
    }
    const std::string preference = stored_ai_provider(app);
    auto effective = ai_provider::resolve(preference, has_key);
    auto claude = ai_provider::find_cli("claude");
    auto codex = ai_provider::find_cli("codex");

    json::OrderedJson out = json::OrderedJson::object();
    out["has_anthropic_key"] = has_key;
    // The environment comes first: with both an environment key and a stored one, the answer is
    // "env".
    out["anthropic_key_source"] = env_set ? "env" : stored ? "stored" : "none";
    out["ai_provider"] = preference;
    out["ai_provider_effective"] =
        effective ? json::OrderedJson(std::string(ai_provider::provider_name(*effective)))
                  : json::OrderedJson(nullptr);
    out["claude_cli_path"] = path_or_null(claude);
    out["codex_cli_path"] = path_or_null(codex);
    return json::dump(out);
}

// Names must match exactly; "Claude" with a capital is refused before anything is stored.
std::string set_ai_provider(App& app, const Args& args) {
    std::string provider = args.record("req", [](const json::Json& v) {
        return json::Record(v, "struct SetProviderReq").req_string("provider");
    });
    if (provider != "auto" && provider != "claude" && provider != "codex" && provider != "api") {
        throw AppError::other("unknown AI engine: " + provider);
    }
    auto guard = app.db->lock();
    db::set_meta(guard.conn(), "ai_provider", provider);
    return lib::null_result();
}

std::string set_anthropic_key(App& app, const Args& args) {
    std::string key = args.record("req", [](const json::Json& v) {
        return json::Record(v, "struct SetKeyReq").req_string("apiKey");
    });
    // Saving comes first, so if it throws, the running client keeps its old key.
    anthropic::save_stored_key(*app.db, key);
    // Superseding the lookup and setting the key happen under one hold of the mutex, so other
    // holders of it see both or neither.
    std::lock_guard lock(app.anth->mu);
    if (app.key_lookup) {
        app.key_lookup->supersede();  // a start-up read still under way must not undo this
    }
    app.anth->client.set_api_key(std::move(key));
    return lib::null_result();
}

}  // namespace tracklume::commands
