#include "anthropic/stored_key.hpp"

#include <mutex>

#include "error.hpp"
#include "platform/key_store.hpp"

namespace tracklume::anthropic {

namespace {

// Serialises the changes of the key (a read that migrates, a save), so that a migration
// can never put an old legacy value over a key saved at the same moment.
std::mutex g_key_mu;

std::optional<std::string> legacy_value(db::DbState& db) {
    try {
        auto guard = db.lock();
        return db::get_meta(guard.conn(), kLegacyKeyMeta);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> read_stored_key(db::DbState& db) {
    std::lock_guard key_lock(g_key_mu);
    auto store = platform::api_key_store();
    bool store_answered = false;
    try {
        if (auto item = store->read()) {
            return item;
        }
        store_answered = true;
    } catch (const AppError&) {
        // Counts as no item; the legacy value is still read but not moved.
    }
    std::optional<std::string> legacy = legacy_value(db);
    if (!legacy || legacy->empty() || !store_answered) {
        return legacy;
    }
    try {
        store->write(*legacy);
    } catch (const AppError&) {
        return legacy;  // kept in meta until a key store can take it
    }
    try {
        auto guard = db.lock();
        guard->prepare("DELETE FROM meta WHERE key = ?1 AND value = ?2")
            .bind(1, kLegacyKeyMeta)
            .bind(2, *legacy)
            .step();
    } catch (const AppError&) {
        // The value is in the key store now; the row goes at the next save.
    }
    return legacy;
}

void save_stored_key(db::DbState& db, std::string_view key) {
    std::lock_guard key_lock(g_key_mu);
    auto store = platform::api_key_store();
    if (key.empty()) {
        store->remove();
    } else {
        store->write(key);
    }
    auto guard = db.lock();
    guard->prepare("DELETE FROM meta WHERE key = ?1").bind(1, kLegacyKeyMeta).step();
}

}  // namespace tracklume::anthropic
