#pragma once

// The desktop's store for secrets, holding the one item this application keeps there:
// the Anthropic API key the user saves in Settings. On Linux it is the Secret Service
// (through libsecret); tests put an in-memory store in its place.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tracklume::platform {

// Attributes of the item: service and account, as the item is found by other tools too.
inline constexpr const char* kKeyService = "com.brightharborlab.tracklume";
inline constexpr const char* kKeyAccount = "anthropic_api_key";

class KeyStore {
  public:
    virtual ~KeyStore() = default;
    // The item's value; absent when there is no item. Throws AppError::Other with the
    // store's error text when the store cannot be asked.
    virtual std::optional<std::string> read() = 0;
    // Adds the item or replaces its value. Throws AppError::Other on refusal.
    virtual void write(std::string_view secret) = 0;
    // Deletes the item; an item that does not exist is no failure. Throws AppError::Other.
    virtual void remove() = 0;
};

// Keeps the item in memory for the life of the object.
class MemoryKeyStore : public KeyStore {
  public:
    std::optional<std::string> read() override;
    void write(std::string_view secret) override;
    void remove() override;

  private:
    std::mutex mu_;
    std::optional<std::string> item_;
};

// The Secret Service of the user's D-Bus session (platform/linux).
std::shared_ptr<KeyStore> make_secret_service_store();

// The process's store: the Secret Service, or the in-memory store when the environment
// variable TRACKLUME_KEY_STORE is "memory" (hosts run by tests), unless replaced.
std::shared_ptr<KeyStore> api_key_store();
void set_api_key_store(std::shared_ptr<KeyStore> store);

}  // namespace tracklume::platform
