// The key store on Linux: one item in the Secret Service of the user's D-Bus session
// (gnome-keyring, KeePassXC, KWallet's bridge), reached through libsecret. The key is
// never written anywhere else: without a service, saving it fails and says so.

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "error.hpp"
#include "platform/key_store.hpp"

namespace tracklume::platform {

namespace {

// A keyring that waits on an unlock prompt nobody can answer must not hold the call forever.
constexpr std::chrono::seconds kDeadline{25};

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.brightharborlab.tracklume.ApiKey",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// Cancels `cancellable` when the call has not finished within the deadline.
class Deadline {
  public:
    Deadline() : cancellable_(g_cancellable_new()) {
        timer_ = std::thread([this] {
            std::unique_lock lock(mu_);
            if (!cv_.wait_for(lock, kDeadline, [this] { return done_; })) {
                expired_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        timer_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* get() const { return cancellable_; }
    bool expired() {
        std::lock_guard lock(mu_);
        return expired_;
    }

  private:
    GCancellable* cancellable_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
    std::thread timer_;
};

[[noreturn]] void no_service(const std::string& why) {
    throw AppError::other(
        "No Secret Service is running to keep the API key; start a keyring such as "
        "gnome-keyring or KeePassXC: " +
        why);
}

[[noreturn]] void fail(GError* error, Deadline& deadline) {
    std::string text = error != nullptr ? error->message : "unknown error";
    // No session bus at all (G_IO_ERROR from connecting), or a bus on which nothing owns
    // the Secret Service name and nothing can be activated for it.
    bool service_missing =
        error != nullptr &&
        (error->domain == G_IO_ERROR ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED));
    if (error != nullptr) {
        g_error_free(error);
    }
    if (deadline.expired()) {
        throw AppError::other(
            "The key store did not answer within 25 seconds (is the keyring locked and waiting "
            "for its password?)");
    }
    if (!service_missing) {
        throw AppError::other("key store: " + text);
    }
    no_service(text);
}

// Without a session bus GLib would autolaunch a private one (dbus-launch), whose keyring
// nobody else can see; the key store counts as absent instead.
void require_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime != nullptr && *runtime != '\0' &&
        ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        return;
    }
    no_service("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

class SecretServiceStore : public KeyStore {
  public:
    std::optional<std::string> read() override {
        require_session_bus();
        Deadline deadline;
        GError* error = nullptr;
        gchar* value = secret_password_lookup_sync(schema(), deadline.get(), &error, "service",
                                                   kKeyService, "account", kKeyAccount, nullptr);
        if (error != nullptr) {
            if (value != nullptr) {
                secret_password_free(value);
            }
            fail(error, deadline);
        }
        if (value == nullptr) {
            return std::nullopt;
        }
        std::string out(value);
        secret_password_free(value);
        return out;
    }

    void write(std::string_view secret) override {
        if (secret.find('\0') != std::string_view::npos) {
            throw AppError::other("key store: the API key contains a NUL character");
        }
        require_session_bus();
        std::string copy(secret);
        Deadline deadline;
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, "tracklume: Anthropic API key", copy.c_str(),
            deadline.get(), &error, "service", kKeyService, "account", kKeyAccount, nullptr);
        if (!ok || error != nullptr) {
            fail(error, deadline);
        }
    }

    void remove() override {
        require_session_bus();
        Deadline deadline;
        GError* error = nullptr;
        secret_password_clear_sync(schema(), deadline.get(), &error, "service", kKeyService,
                                   "account", kKeyAccount, nullptr);
        // FALSE without an error means there was no item, which is no failure.
        if (error != nullptr) {
            fail(error, deadline);
        }
    }
};

}  // namespace

std::shared_ptr<KeyStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace tracklume::platform
