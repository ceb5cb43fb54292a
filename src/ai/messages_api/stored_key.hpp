#pragma once

// The stored Anthropic API key: the key store's item, or a value that an earlier version
// left in `meta` under `anthropic_api_key`. Such a value is a secret kept in the clear, so
// the first read moves it into the key store and deletes the row (the row stays only
// when the key store cannot take it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_state.hpp"

namespace tracklume::anthropic {

inline constexpr const char* kLegacyKeyMeta = "anthropic_api_key";

// The stored key, absent when neither source holds one (an empty legacy value counts as
// stored). A key store that cannot be asked counts as holding no item; its failure is not
// reported. Takes the database lock only around single statements.
std::optional<std::string> read_stored_key(db::DbState& db);

// The same in two steps, for a reader that must not hold anything while the key store
// takes its time: the key store's answer (no database needed), then the rest of the read
// with that answer (the legacy value and its move).
struct KeyStoreItem {
    std::optional<std::string> item;
    bool answered = false;  // false: the key store failed or did not answer
    uint64_t changes_seen = 0;
};
KeyStoreItem read_key_store_item();
std::optional<std::string> read_stored_key(db::DbState& db, const KeyStoreItem& read);

// Saves a non-empty key as the key store's item, or deletes the item for the empty text;
// then deletes the legacy row. A key store refusal throws AppError::Other and leaves
// everything as it was; a database failure throws its AppError.
void save_stored_key(db::DbState& db, std::string_view key);

}  // namespace tracklume::anthropic
