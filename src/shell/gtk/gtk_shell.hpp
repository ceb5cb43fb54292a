#pragma once

// The window shell on GTK 3 + WebKitGTK: the window "main", its web view, the two URL
// schemes, the JS bridge and the permission layer. It knows nothing of commands beyond
// handing (name, args, reply) to the dispatcher and emit(event, payload) to the page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/config.hpp"
#include "shell/gtk/options.hpp"
#include "shell/shell.hpp"

namespace tracklume::gtk {

// A script that a service places in every page, at document start.
struct UserScript {
    std::string_view source;
};

// What start-up assembles before the application exists (the first six steps of start-up).
struct ShellBuilder {
    Options options;
    bool logging = false;
    bool shell_open = false;  // the "shell:open" operation and its link-click script
    bool url_opener = false;  // the "opener:*" operations and their link-click script
    std::vector<UserScript> scripts;
    std::function<bool(lib::App&, std::string_view, lib::Payload, lib::Reply)> invoke_handler;
    std::function<std::unique_ptr<lib::App>(shell::Shell&)> setup;
};

// The answer to one page message: kept alive until it is answered on the main thread.
// WebKit's reply and the JavaScript context of the message it answers belong to the main
// thread; the answer is built in that context, and both are released there too, even when
// the last holder (a copy of a dispatcher callback) lets go on a worker thread.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* r, JSCContext* context);
    ~PendingReply();
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // Returns `json_text` as a string value to the page; main thread only, at most once.
    void send(const std::string& json_text);

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool sent_ = false;
};
using ReplyPtr = std::shared_ptr<PendingReply>;

class GtkShell final : public shell::Shell {
  public:
    GtkShell(ShellBuilder builder, BuiltInConfig config);

    // Runs the event loop until the application quits, then stops the running jobs
    // (waiting a little for them); returns the exit status.
    int run();
    // The signal that quit the application, 0 when it quit otherwise.
    int quit_signal() const { return quit_signal_; }

    // shell::Shell
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    std::filesystem::path app_data_dir() override;
    std::optional<std::filesystem::path> resource_dir() override;

    // Answers a page message with [ok, value]; any thread (delivered on the main thread).
    void answer(const ReplyPtr& reply, bool ok, std::string json_text);
    void answer_error(const ReplyPtr& reply, std::string_view text);

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    const BuiltInConfig& config() const { return config_; }
    const ShellBuilder& builder() const { return builder_; }

    // Opens a URL with the default application (or, with test hooks, records it).
    void open_url(const std::string& url);
    std::vector<std::string> opened_urls() const;

    // The last primary-button press on the web view (for start_dragging).
    struct Press {
        guint button = 0;
        gdouble x_root = 0, y_root = 0;
        guint32 time = 0;
        bool valid = false;
    };
    const Press& last_press() const { return press_; }

  private:
    static void on_activate(GtkApplication*, gpointer self);
    void create_window();
    void create_web_view();
    void add_first_paint_probe(WebKitUserContentManager* ucm);
    void register_schemes(WebKitWebContext* ctx);
    void handle_message(const std::string& text, const ReplyPtr& reply);
    void start_setup();
    void finish_setup(std::unique_ptr<lib::App> app);
    // Delivers a page command to the dispatcher, or keeps it while the setup step runs.
    void invoke(const std::string& name, lib::Payload payload, const ReplyPtr& reply);
    void flush_events();

    ShellBuilder builder_;
    BuiltInConfig config_;
    shell::AssetServer assets_;
    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::unique_ptr<lib::App> core_;
    // Main thread only: the setup step is under way, and the commands waiting for it.
    struct WaitingCall {
        std::string name;
        lib::Payload payload;
        ReplyPtr reply;
    };
    bool setting_up_ = false;
    std::vector<WaitingCall> waiting_calls_;
    Press press_;
    bool first_call_seen_ = false;
    int quit_signal_ = 0;

    std::mutex events_mu_;
    std::vector<std::string> pending_events_;
    bool events_scheduled_ = false;

    mutable std::mutex urls_mu_;
    std::vector<std::string> opened_urls_;

    friend struct ShellCallbacks;
};

// The shell operations of the permission set ("window:…", "event:…", …), on the main
// thread. `op` is already known to be granted.
void run_shell_op(GtkShell& shell, const std::string& op, const nlohmann::json& args,
                  const ReplyPtr& reply);

// The monotonic time (g_get_monotonic_time) at which the app scheme last handed a script
// file to the web view, 0 before any (the start-up benchmark).
gint64 last_script_served_us();

// The two URL schemes.
void serve_app_scheme(WebKitURISchemeRequest* request, shell::AssetServer& assets);
void serve_local_file_scheme(WebKitURISchemeRequest* request);

}  // namespace tracklume::gtk
