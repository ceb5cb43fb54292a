#pragma once

// Where the Anthropic API key comes from: the environment first, then the stored key.

#include <optional>
#include <string>

#include "ai/messages_api/client.hpp"
#include "db/db_state.hpp"

namespace tracklume::anthropic {

// ANTHROPIC_API_KEY when it is set (the empty text included) and valid UTF-8.
std::optional<std::string> env_key();

// The key saved in Settings (read_stored_key: the key store's item, else a legacy value in
// `meta`); absent when none is stored, the stored value is empty or the lookup fails.
std::optional<std::string> stored_key(db::DbState& db);

// The stored-key rule: when the client's key is absent or empty, a non-empty stored key
// replaces it. Called by the setup step before the client is shared.
void apply_stored_key(AnthropicClient& client, db::DbState& db);

}  // namespace tracklume::anthropic
