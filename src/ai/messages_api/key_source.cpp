/*
 * Reads the key from the environment or from storage, and gives a client without a key the stored
 * one.
 */
#include "ai/messages_api/key_source.hpp"

#include <cstdlib>

#include "ai/messages_api/stored_key.hpp"
#include "support/text.hpp"

namespace tracklume::anthropic {

std::optional<std::string> env_key() {
    const char* k = std::getenv("ANTHROPIC_API_KEY");
    // Null is tested before the text is examined. A variable that is set but empty comes back as
    // an empty string, not as absent.
    if (k == nullptr || !support::is_valid_utf8(k)) {
        return std::nullopt;
    }
    return std::string(k);
}

std::optional<std::string> stored_key(db::DbState& db) {
    std::optional<std::string> v = read_stored_key(db);
    if (!v || v->empty()) {
        return std::nullopt;
    }
    return v;
}

void apply_stored_key(AnthropicClient& client, db::DbState& db) {
    if (client.has_key()) {
        return;
    }
    if (auto k = stored_key(db)) {
        client.set_api_key(std::move(k));
    }
}

}  // namespace tracklume::anthropic
