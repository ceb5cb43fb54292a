/*
 * Resolves the AI engine from the stored preference and from whether the client holds a key.
 */
#include "commands/ai_engine.hpp"

#include <mutex>

#include "anthropic/client.hpp"
#include "db/db_state.hpp"

namespace tracklume::commands {

std::string stored_ai_provider(App& app) {
    auto guard = app.db->lock();
    return db::get_meta(guard.conn(), "ai_provider").value_or("auto");
}

std::optional<ai_provider::Provider> resolved_ai_engine(App& app) {
    const std::string preference = stored_ai_provider(app);
    bool has_key = false;
    {
        // The database lock was released when stored_ai_provider returned, so this function does
        // not hold both locks.
        std::lock_guard lock(app.anth->mu);
        has_key = app.anth->client.has_key();
    }
    return ai_provider::resolve(preference, has_key);
}

}  // namespace tracklume::commands
