// The key store on Linux: one item in the Secret Service of the user's D-Bus session
// (gnome-keyring, KeePassXC, KWallet's bridge), reached through libsecret. The key is
// never written anywhere else: without a service, saving it fails and says so.

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

// One call to the Secret Service, made on a thread of its own. The caller waits for it at
// most kDeadline; a call that has not answered by then is cancelled and abandoned: a
// keyring that waits on an unlock prompt may never let the call return, even cancelled,
// so the worker is detached and its late answer lands in this shared record, which
// nobody reads any more.
struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    gchar* value = nullptr;  // a lookup's answer (secret memory)
    gboolean ok = FALSE;
    GError* error = nullptr;
    GCancellable* cancellable = g_cancellable_new();

    ~Call() {
        if (value != nullptr) {
            secret_password_free(value);
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        g_object_unref(cancellable);
    }
};

// Workers whose call has not returned. Each one stuck on a prompt is a thread kept for
// good, so past a few the key store answers at once that it is busy.
constexpr int kMaxOpenCalls = 4;
std::atomic<int> g_open_calls{0};

[[noreturn]] void not_answered() {
    throw AppError::other(
        "The key store did not answer within 25 seconds (is the keyring locked and waiting "
        "for its password?)");
}

// Runs `work` (which fills the record through libsecret's blocking calls, each running its
// own main context) on a detached worker and waits for it within the deadline. Returns the
// finished record; throws the "did not answer" error when the deadline passes first.
template <typename Work>
std::shared_ptr<Call> run_bounded(Work work) {
    auto call = std::make_shared<Call>();
    if (g_open_calls.fetch_add(1) >= kMaxOpenCalls) {
        g_open_calls.fetch_sub(1);
        throw AppError::other(
            "The key store is still busy with earlier requests (is the keyring locked and "
            "waiting for its password?)");
    }
    try {
        std::thread([call, work] {
            work(*call);
            g_open_calls.fetch_sub(1);
            std::lock_guard lock(call->mu);
            call->done = true;
            call->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        g_open_calls.fetch_sub(1);
        throw AppError::other(std::string("key store: cannot start a thread: ") + e.what());
    }
    std::unique_lock lock(call->mu);
    if (!call->cv.wait_for(lock, kDeadline, [&] { return call->done; })) {
        g_cancellable_cancel(call->cancellable);
        not_answered();
    }
    return call;
}

[[noreturn]] void no_service(const std::string& why) {
    throw AppError::other(
        "No Secret Service is running to keep the API key; start a keyring such as "
        "gnome-keyring or KeePassXC: " +
        why);
}

// Takes the record's error (cleared there) and throws the matching AppError.
[[noreturn]] void fail(Call& call) {
    GError* error = std::exchange(call.error, nullptr);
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
        auto call = run_bounded([](Call& c) {
            c.value = secret_password_lookup_sync(schema(), c.cancellable, &c.error, "service",
                                                  kKeyService, "account", kKeyAccount, nullptr);
        });
        if (call->error != nullptr) {
            fail(*call);
        }
        if (call->value == nullptr) {
            return std::nullopt;
        }
        return std::string(call->value);
    }

    void write(std::string_view secret) override {
        if (secret.find('\0') != std::string_view::npos) {
            throw AppError::other("key store: the API key contains a NUL character");
        }
        require_session_bus();
        auto call = run_bounded([copy = std::string(secret)](Call& c) {
            c.ok = secret_password_store_sync(
                schema(), SECRET_COLLECTION_DEFAULT, "tracklume: Anthropic API key", copy.c_str(),
                c.cancellable, &c.error, "service", kKeyService, "account", kKeyAccount, nullptr);
        });
        if (!call->ok || call->error != nullptr) {
            fail(*call);
        }
    }

    void remove() override {
        require_session_bus();
        auto call = run_bounded([](Call& c) {
            c.ok = secret_password_clear_sync(schema(), c.cancellable, &c.error, "service",
                                              kKeyService, "account", kKeyAccount, nullptr);
        });
        // FALSE without an error means there was no item, which is no failure.
        if (call->error != nullptr) {
            fail(*call);
        }
    }
};

}  // namespace

std::shared_ptr<KeyStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace tracklume::platform
