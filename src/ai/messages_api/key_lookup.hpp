#pragma once

// The stored key read at start-up without holding start-up up. The key store may take its
// time (a keyring that asks for its password, a D-Bus service being started), so the read
// runs on a worker of its own; the window and the first commands are served meanwhile.
// When the read answers, its key goes into the client under the client's lock, unless
// the client has a key by then or the user has saved or cleared one since. A read that
// fails or does not answer within the key store's deadline counts as finding nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "ai/messages_api/client.hpp"
#include "db/db_state.hpp"

namespace tracklume::anthropic {

class KeyLookup {
  public:
    // Starts the stored-key rule for `anth`'s client: nothing to do when the client has
    // a key already (the lookup is then settled at once). The worker touches the two
    // states only after the key store has answered and never after abandon(). A worker
    // that cannot be started leaves the client without a key, as a failed lookup does.
    static std::shared_ptr<KeyLookup> start(AnthropicState& anth, db::DbState& db);

    // A lookup with nothing to do (tests, hosts without a stored key).
    static std::shared_ptr<KeyLookup> settled_lookup();

    // True once the read has answered (or was not needed, or was given up).
    bool settled();
    // Waits until settled, at most `limit`. Returns settled().
    bool wait_settled(std::chrono::milliseconds limit);

    // The user has saved or cleared the key: a later answer of the read is ignored. Called
    // with the AnthropicState lock held, just before the new key goes in.
    void supersede();

    // The states are going away: waits until the worker is out of them (a database read
    // at most, never the key store's wait) and keeps it out for good.
    void abandon();

  private:
    KeyLookup() = default;
    void finish(AnthropicState& anth, db::DbState& db);
    void mark_settled();

    std::mutex mu_;
    std::condition_variable cv_;
    bool settled_ = false;
    bool superseded_ = false;  // guarded by the AnthropicState lock
    std::mutex states_mu_;     // held while the worker uses the states
    bool states_gone_ = false;
};

// The application's handle on its start-up lookup: abandons it when the states it fills
// are destroyed (the hosts keep them for the life of the process; tests do not).
class KeyLookupHandle {
  public:
    KeyLookupHandle() = default;
    KeyLookupHandle(std::nullptr_t) {}
    explicit KeyLookupHandle(std::shared_ptr<KeyLookup> lookup) : lookup_(std::move(lookup)) {}
    KeyLookupHandle(KeyLookupHandle&& other) noexcept = default;
    KeyLookupHandle& operator=(KeyLookupHandle&& other) noexcept {
        reset();
        lookup_ = std::move(other.lookup_);
        return *this;
    }
    KeyLookupHandle(const KeyLookupHandle&) = delete;
    KeyLookupHandle& operator=(const KeyLookupHandle&) = delete;
    ~KeyLookupHandle() { reset(); }

    KeyLookup* get() const { return lookup_.get(); }
    KeyLookup* operator->() const { return lookup_.get(); }
    explicit operator bool() const { return lookup_ != nullptr; }

  private:
    void reset() {
        if (lookup_) {
            lookup_->abandon();
            lookup_.reset();
        }
    }
    std::shared_ptr<KeyLookup> lookup_;
};

// How long a command whose choice depends on the key (the engine choice of a generation
// or a chat) waits for a start-up lookup that has not answered yet. A key store that
// answers does so in milliseconds; one that is still waiting for its password after this
// leaves the command to go on as without a key (the key applies when the read answers).
inline constexpr std::chrono::seconds kKeyLookupWait{5};

}  // namespace tracklume::anthropic
