#include "commands/ai/ai_engine.hpp"

#include <mutex>

#include "ai/messages_api/client.hpp"
#include "ai/messages_api/key_lookup.hpp"
#include "db/db_state.hpp"

namespace tracklume::commands {

std::string stored_ai_provider(App& app) {
    auto guard = app.db->lock();
    return db::get_meta(guard.conn(), "ai_provider").value_or("auto");
}

std::optional<ai_provider::Provider> resolved_ai_engine(App& app) {
    const std::string preference = stored_ai_provider(app);
    // Just after start-up the stored key may still be on its way from the key store. When
    // the choice depends on it, wait for it briefly: a user who saved a key expects it to
    // be used, and a key store that answers does so at once.
    if (app.key_lookup && !app.key_lookup->settled() &&
        ai_provider::resolve(preference, true) != ai_provider::resolve(preference, false)) {
        app.key_lookup->wait_settled(anthropic::kKeyLookupWait);
    }
    bool has_key = false;
    {
        std::lock_guard lock(app.anth->mu);
        has_key = app.anth->client.has_key();
    }
    return ai_provider::resolve(preference, has_key);
}

}  // namespace tracklume::commands
