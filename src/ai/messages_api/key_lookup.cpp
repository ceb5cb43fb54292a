/*
 * Fetches the saved key on a detached worker and puts it into the client. The worker asks the key
 * store with no lock held, then takes states_mu_ and after it the client's lock to store the key.
 * Settling comes last, so a waiter that sees it finds the worker done with the client.
 */
#include "ai/messages_api/key_lookup.hpp"

#include <system_error>
#include <thread>

#include "ai/messages_api/stored_key.hpp"

namespace tracklume::anthropic {

std::shared_ptr<KeyLookup> KeyLookup::settled_lookup() {
    std::shared_ptr<KeyLookup> lookup(new KeyLookup());
    lookup->settled_ = true;
    return lookup;
}

std::shared_ptr<KeyLookup> KeyLookup::start(AnthropicState& anth, db::DbState& db) {
    {
        std::lock_guard lock(anth.mu);
        if (anth.client.has_key()) {
            return settled_lookup();
        }
    }
    std::shared_ptr<KeyLookup> lookup(new KeyLookup());
    try {
        // The captured pointer keeps the lookup alive if the caller drops its own. The states are
        // captured by reference, so abandon() must run before they are destroyed.
        std::thread([lookup, &anth, &db]() noexcept { lookup->finish(anth, db); }).detach();
    } catch (const std::system_error&) {
        return settled_lookup();
    }
    return lookup;
}

void KeyLookup::finish(AnthropicState& anth, db::DbState& db) {
    // The key store's answer first, bounded by its deadline and without the states.
    KeyStoreItem item;
    try {
        item = read_key_store_item();
    } catch (...) {
        // counts as finding nothing
    }
    {
        std::lock_guard states(states_mu_);
        if (!states_gone_) {
            std::optional<std::string> key;
            try {
                key = read_stored_key(db, item);
            } catch (...) {
                // counts as finding nothing
            }
            std::lock_guard lock(anth.mu);
            // has_key() is asked again because a key may have arrived during the read.
            if (key && !key->empty() && !superseded_ && !anth.client.has_key()) {
                anth.client.set_api_key(std::move(key));
            }
        }
    }
    mark_settled();
}

void KeyLookup::mark_settled() {
    std::lock_guard lock(mu_);
    // Set under mu_, so a waiter cannot miss the wake-up between its test and its sleep.
    settled_ = true;
    cv_.notify_all();
}

void KeyLookup::abandon() {
    std::lock_guard states(states_mu_);
    states_gone_ = true;
}

bool KeyLookup::settled() {
    std::lock_guard lock(mu_);
    return settled_;
}

bool KeyLookup::wait_settled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return settled_; });
}

void KeyLookup::supersede() {
    superseded_ = true;
}

}  // namespace tracklume::anthropic
