/*
 * Implements the in-memory secret store and the process-wide slot holding whichever store is in
 * use, each guarded by its own mutex. The slot is filled on the first request, so a store set
 * before then keeps the environment from being consulted.
 */
#include "platform/key_store.hpp"

#include <cstdlib>
#include <cstring>

namespace tracklume::platform {

std::optional<std::string> MemoryKeyStore::read() {
    std::lock_guard lock(mu_);
    return item_;
}

void MemoryKeyStore::write(std::string_view secret) {
    std::lock_guard lock(mu_);
    item_ = std::string(secret);
}

void MemoryKeyStore::remove() {
    std::lock_guard lock(mu_);
    item_.reset();
}

namespace {

std::mutex g_store_mu;
std::shared_ptr<KeyStore> g_store;

}  // namespace

std::shared_ptr<KeyStore> api_key_store() {
    std::lock_guard lock(g_store_mu);
    if (!g_store) {
        const char* choice = std::getenv("TRACKLUME_KEY_STORE");
        if (choice != nullptr && std::strcmp(choice, "memory") == 0) {
            g_store = std::make_shared<MemoryKeyStore>();
        } else {
            g_store = make_secret_service_store();
        }
    }
    return g_store;
}

// Callers holding the earlier store keep it alive; passing null makes the next api_key_store()
// choose from the environment again.
void set_api_key_store(std::shared_ptr<KeyStore> store) {
    std::lock_guard lock(g_store_mu);
    g_store = std::move(store);
}

}  // namespace tracklume::platform
