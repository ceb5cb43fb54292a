#include "ai/messages_api/stored_key.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "error.hpp"
#include "platform/key_store.hpp"

namespace tracklume::anthropic {

namespace {

// Serialises the changes of the key (a read that migrates, a save), so that a migration
// can never put an old legacy value over a key saved at the same moment.
std::mutex g_key_mu;
// Counts the changes made under g_key_mu (moves and saves). A read that took the item
// without the lock re-reads it when a change came in between, so a reader racing with a
// move never finds the value gone from both places.
std::atomic<uint64_t> g_key_changes{0};

std::optional<std::string> legacy_value(db::DbState& db) {
    try {
        auto guard = db.lock();
        return db::get_meta(guard.conn(), kLegacyKeyMeta);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

}  // namespace

KeyStoreItem read_key_store_item() {
    KeyStoreItem out;
    out.changes_seen = g_key_changes.load();
    try {
        out.item = platform::api_key_store()->read();
        out.answered = true;
    } catch (const AppError&) {
        // Counts as no item; the legacy value is still read but not moved.
    }
    return out;
}

std::optional<std::string> read_stored_key(db::DbState& db) {
    return read_stored_key(db, read_key_store_item());
}

std::optional<std::string> read_stored_key(db::DbState& db, const KeyStoreItem& read) {
    if (read.item) {
        return read.item;
    }
    bool store_answered = read.answered;
    // The item was read without the lock: a key store that is slow to answer (a keyring
    // asking for its password) must not hold up a save. A change made meanwhile is read
    // again under the lock.
    std::lock_guard key_lock(g_key_mu);
    if (store_answered && g_key_changes.load() != read.changes_seen) {
        try {
            if (auto item = platform::api_key_store()->read()) {
                return item;
            }
        } catch (const AppError&) {
            store_answered = false;
        }
    }
    std::optional<std::string> legacy = legacy_value(db);
    if (!legacy || legacy->empty() || !store_answered) {
        return legacy;
    }
    try {
        platform::api_key_store()->write(*legacy);
    } catch (const AppError&) {
        return legacy;  // kept in meta until a key store can take it
    }
    ++g_key_changes;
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
    ++g_key_changes;
    if (key.empty()) {
        store->remove();
    } else {
        store->write(key);
    }
    auto guard = db.lock();
    guard->prepare("DELETE FROM meta WHERE key = ?1").bind(1, kLegacyKeyMeta).step();
}

}  // namespace tracklume::anthropic
