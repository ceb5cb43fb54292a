/*
 * Runs the application's one GTK window and carries all traffic between the web page in it and the
 * application core. A page message arrives as JSON text, is parsed, then goes either to the
 * builder's command handler or to a shell operation, and its answer returns through an idle
 * callback on the main thread. Events travel the other way: they queue under a lock from whatever
 * thread raises them and reach the page in batches as one script. GTK and WebKit objects belong to
 * the main thread, so work finishing elsewhere is handed over with idle sources. The window is
 * created first, then the web view, then setup starts; commands arriving before setup ends are
 * held back.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "error.hpp"
#include "lib/quit.hpp"
#include "platform/app_folders.hpp"
#include "shell/gtk/embedded.hpp"
#include "shell/gtk/logging.hpp"
#include "shell/gtk/quit.hpp"
#include "shell/gtk/script_dialogs.hpp"
#include "shell/permissions.hpp"
#include "support/folders.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace tracklume::gtk {

namespace {

// Used both to register the message handler and as the detail of the signal that receives its
// messages; the two have to agree or no message arrives.
constexpr const char* kChannel = "tracklume";

// The window buttons that stay over the page's top-left corner (the sidebar keeps room
// for them), in the place of the overlay title bar's buttons.
constexpr const char* kCss = R"css(
.tl-buttons { padding: 0; margin: 14px 0 0 14px; }
.tl-button { min-width: 12px; min-height: 12px; padding: 0; margin: 0 8px 0 0; border-radius: 6px;
             border: none; box-shadow: none; background-image: none; }
.tl-close { background-color: #ff5f57; }
.tl-minimize { background-color: #febc2e; }
.tl-maximize { background-color: #28c840; }
.tl-button:hover { opacity: 0.8; }
.tl-titlebar { min-height: 0; padding: 0; border: none; background: none; }
window, window.background { background-color: #0a0a0a; }
decoration { background-color: #0a0a0a; border: none; box-shadow: none; border-radius: 0; }
)css";

// The button refuses keyboard focus, so a click on it leaves the focus in the page. "tl-button"
// gives the shared shape and css_class the colour. The result carries a floating reference, which
// the box it is packed into takes over.
GtkWidget* window_button(const char* css_class, GCallback on_click, gpointer data) {
    GtkWidget* b = gtk_button_new();
    gtk_widget_set_can_focus(b, FALSE);
    GtkStyleContext* sc = gtk_widget_get_style_context(b);
    gtk_style_context_add_class(sc, "tl-button");
    gtk_style_context_add_class(sc, css_class);
    g_signal_connect(b, "clicked", on_click, data);
    return b;
}

// GTK's own dialogs and pop-ups (the page's dialogs, its drop-down lists, the file
// chooser) follow the dark pages. Changing GTK's theme reloads it, some 20 ms, so that
// waits until the first page has loaded; the window itself is dark from its first frame
// by the style sheet above.
void prefer_dark_theme(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // The earlier load events (started, redirected, committed) leave the handler connected, so it
    // is still there when the page finishes.
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    // Matches on function and data together: the null here has to equal the data given when
    // create_web_view connects the handler. Once disconnected, later page loads do not come back
    // here.
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(prefer_dark_theme),
                                         nullptr);
    // Low priority lets drawing and other pending main loop work go first, so the theme reload
    // does not delay the page's first frames.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) -> gboolean {
            if (GtkSettings* gs = gtk_settings_get_default()) {
                g_object_set(gs, "gtk-application-prefer-dark-theme", TRUE, nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

// Decodes the embedded PNG. The caller owns the returned reference and has to release it; null
// means the data could not be decoded.
GdkPixbuf* icon_pixbuf() {
    std::string_view png = shell::embedded::icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pix = nullptr;
    // The image is complete only after the loader has been closed, so the pixbuf is fetched when
    // both the write and the close have succeeded.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pix = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pix != nullptr) {
            // The loader owns the pixbuf and drops it when released below; this extra reference
            // keeps it alive for the caller.
            g_object_ref(pix);
        }
    }
    g_object_unref(loader);
    return pix;
}

// Wraps an answer for the page without escaping it, so json_text has to be complete JSON already:
// true with {"a":1} gives [true,{"a":1}].
std::string envelope(bool ok, const std::string& json_text) {
    return std::string(ok ? "[true," : "[false,") + json_text + "]";
}

// Carries an answer to the main thread. Its shared pointer keeps the reply alive until the idle
// source has run and its destroy function deletes the job.
struct AnswerJob {
    ReplyPtr reply;
    std::string text;
};

// The objects of a reply whose last holder was not on the main thread.
struct ReleaseJob {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Has to run on the main thread. The context may be null, the reply may not.
void release_now(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    if (context != nullptr) {
        g_object_unref(context);
    }
}

// Tests who owns the default main context, which the main thread does while the application loop
// runs. Outside the loop it can be false on the main thread too, and a reply dropped then takes
// the queued route.
bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

}  // namespace

// Takes its own reference on both objects, because the reply must outlive the signal handler that
// received it. A null context is accepted and turns send into a no-op.
PendingReply::PendingReply(WebKitScriptMessageReply* r, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(r)),
      context_(context != nullptr ? static_cast<JSCContext*>(g_object_ref(context)) : nullptr) {}

// The last shared pointer may be dropped by a worker that finished a command, but the WebKit and
// JavaScript objects have to be released on the main thread. From any other thread the two
// pointers therefore move into a job for the main loop.
PendingReply::~PendingReply() {
    if (on_main_thread()) {
        release_now(reply_, context_);
        return;
    }
    auto* job = new ReleaseJob{reply_, context_};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<ReleaseJob*>(data);
            release_now(j->reply, j->context);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<ReleaseJob*>(data); });
}

// The first call wins and later ones are ignored, so a reply is returned to WebKit at most once.
// sent_ has no lock: answer() makes this call from an idle callback on the main thread.
void PendingReply::send(const std::string& json_text) {
    if (sent_ || context_ == nullptr) {
        return;
    }
    sent_ = true;
    // The text goes over with its length, not as a NUL-terminated string. The page receives a
    // JavaScript string holding JSON, not an object.
    GBytes* bytes = g_bytes_new(json_text.data(), json_text.size());
    JSCValue* v = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
}

// Signal handlers with access to the shell's internals.
struct ShellCallbacks {
    // Returning TRUE tells WebKit that the reply will come, possibly after this handler has
    // returned. That works because PendingReply has taken its own reference by then.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* r, gpointer self) {
        auto* sh = static_cast<GtkShell*>(self);
        auto reply = std::make_shared<PendingReply>(r, jsc_value_get_context(value));
        if (!jsc_value_is_string(value)) {
            sh->answer_error(reply, "the bridge sends its messages as JSON text");
            return TRUE;
        }
        // The returned C string belongs to this function; it is copied into text and freed before
        // the message is handled.
        char* s = jsc_value_to_string(value);
        std::string text = s != nullptr ? s : "";
        g_free(s);
        sh->handle_message(text, reply);
        return TRUE;
    }
    // Remembers the latest primary-button press with its screen position and time. On a double
    // click GDK also sends a separate double-press event, which the type test leaves out.
    static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
        auto* sh = static_cast<GtkShell*>(self);
        if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY) {
            sh->press_ = {e->button, e->x_root, e->y_root, e->time, true};
        }
        return FALSE;  // the page gets the press as usual
    }
    // Runs when the page closes itself. It destroys the window directly, whereas the close button
    // goes through gtk_window_close and so through the window's delete event.
    static void on_view_close(WebKitWebView*, gpointer self) {
        auto* sh = static_cast<GtkShell*>(self);
        if (sh->window_ != nullptr) {
            gtk_widget_destroy(GTK_WIDGET(sh->window_));
        }
    }
    // The view is destroyed along with the window, so both pointers are cleared together. Later
    // callbacks, such as a queued event flush or a button click, test them for null before use.
    static void on_window_destroy(GtkWidget*, gpointer self) {
        auto* sh = static_cast<GtkShell*>(self);
        sh->window_ = nullptr;
        sh->view_ = nullptr;
    }
    // FALSE leaves the decision to WebKit's default, TRUE means it was made here. Requests for a
    // new window are not navigation actions and pass through, to be refused in on_create.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                     WebKitPolicyDecisionType type, gpointer self) {
        auto* sh = static_cast<GtkShell*>(self);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return FALSE;
        }
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(req);
        // The prefix includes "://", so an address of the local file scheme, which begins with
        // "tracklume-asset", does not match and is not accepted as a page here.
        if (uri.rfind("tracklume://", 0) == 0 || uri.rfind("about:", 0) == 0) {
            return FALSE;
        }
        if (sh->builder_.options.dev_server && uri.rfind(sh->config_.window.dev_url, 0) == 0) {
            return FALSE;
        }
        // A WebDriver session may go to any address, but both flags are needed; test hooks alone
        // keep the normal rules.
        if (sh->builder_.options.test_hooks && sh->builder_.options.automation) {
            return FALSE;
        }
        // The window shows only the application's pages; an outside address goes to
        // the default application when the opener allows it.
        webkit_policy_decision_ignore(d);
        if (shell::url_allowed(uri)) {
            sh->open_url(uri);
        } else {
            log_info("navigation refused: " + uri);
        }
        return TRUE;
    }
    // A null result tells WebKit that no new view will be made, so the page stays in the one
    // window.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        log_info("a request for a new web view was refused");
        return nullptr;
    }
    // Each permission the page asks for is denied at once without a prompt, and TRUE ends the
    // handling of the request.
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
        webkit_permission_request_deny(req);
        return TRUE;
    }
    // Asks for a close the way the window manager's own close button does, so handlers of the
    // delete event still have their say.
    static void on_close_clicked(GtkButton*, gpointer self) {
        auto* sh = static_cast<GtkShell*>(self);
        if (sh->window_ != nullptr) {
            gtk_window_close(sh->window_);
        }
    }
    static void on_minimize_clicked(GtkButton*, gpointer self) {
        auto* sh = static_cast<GtkShell*>(self);
        if (sh->window_ != nullptr) {
            gtk_window_iconify(sh->window_);
        }
    }
    static void on_maximize_clicked(GtkButton*, gpointer self) {
        auto* sh = static_cast<GtkShell*>(self);
        if (sh->window_ == nullptr) {
            return;
        }
        // Reads the window's present state rather than a flag of its own, so the button stays
        // right when the window was maximized by other means.
        if (gtk_window_is_maximized(sh->window_)) {
            gtk_window_unmaximize(sh->window_);
        } else {
            gtk_window_maximize(sh->window_);
        }
    }
    // WebDriver (test hooks only): the session drives the real main view.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
        auto* sh = static_cast<GtkShell*>(self);
        WebKitApplicationInfo* info = webkit_application_info_new();
        std::string name(sh->config_.identity.product_name);
        webkit_application_info_set_name(info, name.c_str());
        // Repeats Identity::version as three numbers; a change of the version text has to be made
        // here as well.
        webkit_application_info_set_version(info, 0, 2, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
    }
    // Hands the session the existing view instead of a new one. WebKit expects such a view to have
    // been built as controlled by automation, which create_web_view does when both test flags are
    // set.
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
        return static_cast<GtkShell*>(self)->view_;
    }
};

// config.assets must not be null, as it is dereferenced here. assets_ is built from config_, so
// config_ has to be declared before it in the class.
GtkShell::GtkShell(ShellBuilder builder, BuiltInConfig config)
    : builder_(std::move(builder)),
      config_(config),
      assets_(*config_.assets, /*cache_decoded=*/false) {}

// Blocks until the application quits and returns GTK's exit status. Being non-unique, each start
// runs as its own process instead of waking one already running.
int GtkShell::run() {
    std::string id(config_.identity.identifier);
    app_ = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    // GTK is given just a program name, so it does not try to parse the test flags from the real
    // command line.
    char* argv0 = const_cast<char*>("tracklume");
    int status = g_application_run(G_APPLICATION(app_), 1, &argv0);
    // The window is gone: the jobs still running are stopped before the process ends.
    if (core_) {
        lib::stop_jobs(*core_);
    }
    return status;
}

// Builds everything on the first activation; another one merely raises the existing window. The
// web view is in place before the window is shown, and setup starts last, so its thread finds both
// in existence.
void GtkShell::on_activate(GtkApplication*, gpointer self) {
    auto* sh = static_cast<GtkShell*>(self);
    if (sh->window_ != nullptr) {
        gtk_window_present(sh->window_);
        return;
    }
    sh->create_window();
    // Takes the address of window_, not its value, because on_window_destroy later sets it to
    // null.
    install_quit(sh->app_, &sh->window_, &sh->quit_signal_);
    sh->create_web_view();
    gtk_widget_show_all(GTK_WIDGET(sh->window_));
    gtk_window_present(sh->window_);
    gtk_widget_grab_focus(GTK_WIDGET(sh->view_));
    log_info("window main shown");
    sh->start_setup();
}

// The setup step runs after the window and its web view exist, off the main thread, so
// that the window is drawn and the page loads meanwhile (opening the database is not
// needed for the first frame). Page commands that arrive before it has returned wait
// and are delivered, in order, once it has.
void GtkShell::start_setup() {
    // Set before the thread starts, so that invoke holds early commands back instead of answering
    // that there is no application.
    setting_up_ = true;
    try {
        // Detached, so nothing joins it and the shell has to outlive it. Because the body is
        // noexcept, an exception out of setup ends the process.
        std::thread([this]() noexcept {
            std::unique_ptr<lib::App> app = builder_.setup(*this);
            // The core crosses the C callback as a raw pointer, and the callback takes ownership
            // again. High priority puts it ahead of answers and event batches waiting at default
            // priority.
            auto* done = new std::pair<GtkShell*, lib::App*>(this, app.release());
            g_idle_add_full(
                G_PRIORITY_HIGH,
                [](gpointer data) -> gboolean {
                    std::unique_ptr<std::pair<GtkShell*, lib::App*>> d(
                        static_cast<std::pair<GtkShell*, lib::App*>*>(data));
                    d->first->finish_setup(std::unique_ptr<lib::App>(d->second));
                    return G_SOURCE_REMOVE;
                },
                done, nullptr);
        }).detach();
    } catch (const std::system_error&) {
        finish_setup(builder_.setup(*this));  // no thread to spare: set up here
    }
}

// Runs on the main thread. The flag is cleared before the held calls are replayed: if setup gave
// no core, they get an error instead of being queued again. The list is moved out first, so the
// loop never walks a vector that invoke could add to.
void GtkShell::finish_setup(std::unique_ptr<lib::App> app) {
    core_ = std::move(app);
    setting_up_ = false;
    std::vector<WaitingCall> waiting = std::move(waiting_calls_);
    waiting_calls_.clear();
    for (WaitingCall& c : waiting) {
        invoke(c.name, std::move(c.payload), c.reply);
    }
}

// With a core, the command goes to the handler. Without one it waits while setup runs, or is
// answered with an error once setup has ended with nothing.
void GtkShell::invoke(const std::string& name, lib::Payload payload, const ReplyPtr& reply) {
    if (!core_) {
        if (setting_up_) {
            waiting_calls_.push_back({name, std::move(payload), reply});
            return;
        }
        answer_error(reply, "the application is not set up");
        return;
    }
    // The callback holds a share of the reply, which keeps it alive for as long as the command
    // takes. It may be called from a worker, since answer() moves to the main thread. A false
    // result means the name is unknown, and the error below is then the answer.
    bool handled =
        builder_.invoke_handler(*core_, name, std::move(payload),
                                [this, reply](lib::Answer a) { answer(reply, a.ok, a.json); });
    if (!handled) {
        answer_error(reply, lib::not_found_message(name));
    }
}

void GtkShell::create_window() {
    const WindowConfig& wc = config_.window;
    GtkWidget* w = gtk_application_window_new(app_);
    window_ = GTK_WINDOW(w);
    std::string title(wc.title);
    gtk_window_set_title(window_, title.c_str());
    // Just the opening size; the geometry hints below set the lower limit of 1024 by 720 for later
    // resizing.
    gtk_window_set_default_size(window_, wc.width, wc.height);
    GdkGeometry geo{};
    geo.min_width = wc.min_width;
    geo.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, wc.resizable);
    gtk_window_set_decorated(window_, wc.decorated);
    // The window and the default icon hold their own references, so the local one is dropped. The
    // default icon serves other windows of the process, such as dialogs. Without a decoded icon
    // the window simply has none set.
    if (GdkPixbuf* icon = icon_pixbuf()) {
        gtk_window_set_icon(window_, icon);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    // Added for the whole screen rather than one widget, so the rules also reach dialogs and the
    // buttons created later.
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(w), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // Title text hidden, the page draws its own top strip: a client-side title bar of
    // no height (the page's drag strip stands in for it).
    if (wc.title_hidden) {
        // GTK wants a custom title bar set before the window is realized, which holds here because
        // on_activate shows the window later.
        GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_style_context_add_class(gtk_widget_get_style_context(bar), "tl-titlebar");
        gtk_window_set_titlebar(window_, bar);
    }
    g_signal_connect(w, "destroy", G_CALLBACK(ShellCallbacks::on_window_destroy), this);
}

namespace {

// The start-up benchmark's probe: once the page's root element has content, two animation
// frames later a frame with that content has been produced; the page then says so.
constexpr const char* kFirstPaintProbe = R"js(
(() => {
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.tlFirstPaint.postMessage(0)));
  const watch = new MutationObserver(() => {
    const root = document.getElementById("root");
    if (root && root.firstElementChild) { watch.disconnect(); report(); }
  });
  watch.observe(document, { childList: true, subtree: true });
})();
)js";

// The window as the X server shows it, saved as PNG; false when it cannot be read or saved.
bool save_window_shot(GtkWindow* window, const std::string& path) {
    // A widget has no GDK window until it is realized, and the shell's window pointer is null once
    // it is destroyed; both count as not readable.
    GdkWindow* gw = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (gw == nullptr) {
        return false;
    }
    GdkPixbuf* pix =
        gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    if (pix == nullptr) {
        return false;
    }
    gboolean saved = gdk_pixbuf_save(pix, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pix);
    return saved != FALSE;
}

// _Exit runs no destructors and flushes no streams, so standard output and the log are flushed by
// hand first. Threads still working are cut off.
[[noreturn]] void first_paint_exit() {
    std::fputs("first-paint\n", stdout);
    std::fflush(stdout);
    flush_logging();
    std::_Exit(0);
}

// How long after the page's report the window is saved: the UI process shows the frame the
// web process produced a little later (under Xvfb the window still reads blank right at the
// report, and shows the frame some 10 ms after it).
constexpr guint kFirstPaintShotDelayMs = 30;

// Without a file name for the picture the process ends right here. Otherwise the main loop keeps
// running during the delay, which lets the frame reach the window.
void on_first_paint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->builder().options.first_paint_shot.empty()) {
        first_paint_exit();
    }
    g_timeout_add(
        kFirstPaintShotDelayMs,
        [](gpointer data) -> gboolean {
            auto* sh = static_cast<GtkShell*>(data);
            // A failed save is reported on standard error, but the run still prints its line and
            // exits with status 0. The exit does not return, so the callback needs no result.
            if (!save_window_shot(sh->window(), sh->builder().options.first_paint_shot)) {
                std::fputs("first-paint: the window could not be saved\n", stderr);
            }
            first_paint_exit();
        },
        shell);
}

}  // namespace

// Injected at document start so that the observer is watching before the page builds its root
// element. The name "tlFirstPaint" appears in the script, the registration and the signal, and has
// to be the same in all three.
void GtkShell::add_first_paint_probe(WebKitUserContentManager* ucm) {
    WebKitUserScript* us =
        webkit_user_script_new(kFirstPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler(ucm, "tlFirstPaint");
    g_signal_connect(ucm, "script-message-received::tlFirstPaint", G_CALLBACK(on_first_paint),
                     this);
}

// Has to run before the first load. Secure makes WebKit treat the schemes like HTTPS; CORS-enabled
// lets a page of one scheme request the other, which is a different origin.
void GtkShell::register_schemes(WebKitWebContext* ctx) {
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    for (std::string_view s : {config_.security.asset_scheme, config_.security.local_file_scheme}) {
        std::string name(s);
        webkit_security_manager_register_uri_scheme_as_secure(sm, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, name.c_str());
    }
    std::string app_scheme(config_.security.asset_scheme);
    webkit_web_context_register_uri_scheme(
        ctx, app_scheme.c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) {
            // The asset table is a member of the shell, so the shell is passed as the callback's
            // data; the local file handler needs none.
            serve_app_scheme(r, static_cast<GtkShell*>(self)->assets_);
        },
        this, nullptr);
    std::string file_scheme(config_.security.local_file_scheme);
    webkit_web_context_register_uri_scheme(
        ctx, file_scheme.c_str(),
        [](WebKitURISchemeRequest* r, gpointer) { serve_local_file_scheme(r); }, nullptr, nullptr);
}

void GtkShell::create_web_view() {
    const Options& opt = builder_.options;
    // Web storage and caches in the application's own folders.
    WebKitWebsiteDataManager* data = nullptr;
    // If the data folder cannot be determined, the view still starts, with WebKit's default
    // storage locations.
    try {
        std::string base = (platform::app_data_dir() / "webview").string();
        std::string cache;
        if (const char* xdg = g_get_user_cache_dir()) {
            cache = std::string(xdg) + "/" + std::string(config_.identity.identifier);
        }
        // A null cache folder leaves that choice to WebKit, and the last null ends the property
        // list.
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                               "base-cache-directory",
                                               cache.empty() ? nullptr : cache.c_str(), nullptr);
    } catch (const AppError&) {
        data = nullptr;
    }
    context_ = data != nullptr ? webkit_web_context_new_with_website_data_manager(data)
                               : webkit_web_context_new();
    if (data != nullptr) {
        g_object_unref(data);
    }
    // With a memory cache: the page asks for its first font ahead of the stylesheet that
    // uses it, and that answer is kept for the stylesheet instead of asked for again.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    register_schemes(context_);
    if (opt.test_hooks) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(ShellCallbacks::on_automation_started), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Scripts run in the top frame at document start, ahead of the page's own, so what they define
    // is ready when the page's code begins.
    for (const UserScript& s : builder_.scripts) {
        std::string src(s.source);
        WebKitUserScript* us =
            webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
    }
    if (opt.exit_after_first_paint) {
        add_first_paint_probe(ucm);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(ShellCallbacks::on_message), this);

    // These properties can be set only while the view is being constructed, so the context and the
    // content manager have to be complete enough to hand over at this point.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", ucm, "is-controlled-by-automation",
                                         opt.test_hooks && opt.automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, opt.test_hooks ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // 0.039 times 255 is 9.9, which rounds to 10, or 0a in hexadecimal. The colour shows until the
    // page paints, so the window does not flash white.
    GdkRGBA bg{0.039, 0.039, 0.039, 1.0};  // #0a0a0a, the pages' background
    webkit_web_view_set_background_color(view_, &bg);

    g_signal_connect(view_, "button-press-event", G_CALLBACK(ShellCallbacks::on_press), this);
    g_signal_connect(view_, "close", G_CALLBACK(ShellCallbacks::on_view_close), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(prefer_dark_theme), nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(ShellCallbacks::on_create), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(ShellCallbacks::on_permission), this);
    // Takes the address of window_, so the pointer is read when a dialog is needed and not now.
    handle_script_dialogs(view_, &window_, std::string(config_.identity.product_name));

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(buttons), "tl-buttons");
    // Aligned to the start on both axes, the box keeps its own small size in the corner. With the
    // default fill it would cover the page and take its clicks.
    gtk_widget_set_halign(buttons, GTK_ALIGN_START);
    gtk_widget_set_valign(buttons, GTK_ALIGN_START);
    gtk_box_pack_start(
        GTK_BOX(buttons),
        window_button("tl-close", G_CALLBACK(ShellCallbacks::on_close_clicked), this), FALSE, FALSE,
        0);
    gtk_box_pack_start(
        GTK_BOX(buttons),
        window_button("tl-minimize", G_CALLBACK(ShellCallbacks::on_minimize_clicked), this), FALSE,
        FALSE, 0);
    gtk_box_pack_start(
        GTK_BOX(buttons),
        window_button("tl-maximize", G_CALLBACK(ShellCallbacks::on_maximize_clicked), this), FALSE,
        FALSE, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
    // The page area itself never gets smaller than the minimum size (the geometry hints
    // also count the client-side frame).
    gtk_widget_set_size_request(overlay, config_.window.min_width, config_.window.min_height);
    gtk_container_add(GTK_CONTAINER(window_), overlay);

    // Loading comes last, once the schemes, scripts, message channel and signal handlers it relies
    // on are in place.
    std::string start(opt.dev_server ? config_.window.dev_url : config_.window.start_url);
    webkit_web_view_load_uri(view_, start.c_str());
}

// Decides what a page message asks for. Each way out either answers with an error or passes the
// reply on, so the page is not left without an answer here. For example,
// {"kind":"invoke","cmd":"x"} reaches invoke() as command x with an empty object.
void GtkShell::handle_message(const std::string& text, const ReplyPtr& reply) {
    if (builder_.options.exit_after_first_call && !first_call_seen_) {
        // The start-up benchmark: report how long ago the page's script file was handed
        // to the web view (its first script starts right after), then quit.
        first_call_seen_ = true;
        // Both times are monotonic microseconds: a script served 2500 earlier prints "first-call
        // 2.5", in milliseconds. If no script was served, 0.0 is printed.
        gint64 served = last_script_served_us();
        double lag =
            served > 0 ? static_cast<double>(g_get_monotonic_time() - served) / 1000.0 : 0.0;
        std::printf("first-call %.1f\n", lag);
        std::fflush(stdout);
        flush_logging();
        std::_Exit(0);
    }
    // Checked before parsing, so an oversized text is never built into a JSON tree; a message of
    // exactly the limit is accepted.
    if (text.size() > lib::kMaxRequestBytes) {
        answer_error(reply, "invalid bridge message: longer than " +
                                std::to_string(lib::kMaxRequestBytes) + " bytes");
        return;
    }
    json::Json msg;
    try {
        msg = json::parse_strict(text);
        if (!msg.is_object()) {
            throw AppError::json("a bridge message must be an object");
        }
    } catch (const AppError& e) {
        answer_error(reply, "invalid bridge message: " + e.message());
        return;
    } catch (const std::bad_alloc&) {
        // Frees whatever the message still holds before memory is needed for the error text.
        msg = nullptr;
        answer_error(reply, "invalid bridge message: out of memory");
        return;
    }
    auto kind = msg.find("kind");
    auto field = [&msg](const char* k) -> const json::Json* {
        auto it = msg.find(k);
        return it == msg.end() ? nullptr : &*it;
    };
    if (kind != msg.end() && *kind == "invoke") {
        const json::Json* cmd = field("cmd");
        if (cmd == nullptr || !cmd->is_string()) {
            answer_error(reply, "invalid bridge message: the command name must be text");
            return;
        }
        std::string name = cmd->get<std::string>();
        // A command sent without arguments still gets an empty object, not null.
        lib::Payload payload = lib::Payload::from_json(json::Json::object());
        // Text in "bytes" takes precedence over "args"; if it is missing or not text, "args" is
        // used. The bytes come as base64, so "AQI=" becomes the two bytes 1 and 2, and malformed
        // text is answered with an error.
        if (const json::Json* bytes = field("bytes"); bytes != nullptr && bytes->is_string()) {
            try {
                payload =
                    lib::Payload::from_bytes(support::base64_decode(bytes->get<std::string>()));
            } catch (const AppError& e) {
                answer_error(reply, "invalid bridge message: " + e.message());
                return;
            }
        } else if (const json::Json* args = field("args")) {
            payload = lib::Payload::from_json(*args);
        }
        invoke(name, std::move(payload), reply);
        return;
    }
    if (kind != msg.end() && *kind == "shell") {
        const json::Json* op = field("op");
        if (op == nullptr || !op->is_string()) {
            answer_error(reply, "invalid bridge message: the operation name must be text");
            return;
        }
        std::string name = op->get<std::string>();
        // Names starting with "test:" skip the permission check only while test hooks are on;
        // otherwise they are checked like other names.
        bool test_op = builder_.options.test_hooks && name.rfind("test:", 0) == 0;
        if (!test_op && !shell::is_granted(name)) {
            log_info("refused: " + name);
            answer_error(reply, shell::refusal_message(name));
            return;
        }
        const json::Json* args = field("args");
        // Static, so one empty object serves every call and the arguments can be passed by
        // reference without a copy. Unlike in the invoke branch, arguments that are not an object
        // are replaced by it.
        static const json::Json kEmpty = json::Json::object();
        run_shell_op(*this, name, args != nullptr && args->is_object() ? *args : kEmpty, reply);
        return;
    }
    // Reached when "kind" is missing or is neither of the two texts above.
    answer_error(reply, "invalid bridge message: unknown kind");
}

// May be called from any thread, as it touches no WebKit object itself. The text is put together
// here, and the sending waits for the main loop even when the caller is already on the main
// thread.
void GtkShell::answer(const ReplyPtr& reply, bool ok, std::string json_text) {
    auto* job = new AnswerJob{reply, envelope(ok, json_text)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<AnswerJob*>(data);
            j->reply->send(j->text);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<AnswerJob*>(data); });
}

// Turns plain text into a JSON string first, because the envelope does not escape: the text no "x"
// is sent as [false,"no \"x\""].
void GtkShell::answer_error(const ReplyPtr& reply, std::string_view text) {
    answer(reply, false, json::dump(json::Json(std::string(text))));
}

// May be called from any thread. The item is serialized before the lock is taken, which keeps the
// lock short. The first event of a batch schedules the flush and later ones just join it, so three
// quick events cost one script.
void GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string name = json::dump(json::Json(std::string(event)));
    std::string body = json::dump(payload);
    std::string item;
    // The 3 covers two brackets and a comma: "a" (3 bytes) with {} (2 bytes) makes ["a",{}], 8
    // bytes.
    item.reserve(name.size() + body.size() + 3);
    item += '[';
    item += name;
    item += ',';
    item += body;
    item += ']';
    std::lock_guard lock(events_mu_);
    pending_events_.push_back(std::move(item));
    if (events_scheduled_) {
        return;
    }
    events_scheduled_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->flush_events();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkShell::flush_events() {
    std::vector<std::string> batch;
    {
        // The queue is emptied and the flag cleared under one lock. An event raised after that
        // finds the flag down and schedules its own flush, so none is stranded in the queue. The
        // lock is released before the script runs, so threads raising events do not wait for it.
        std::lock_guard lock(events_mu_);
        batch.swap(pending_events_);
        events_scheduled_ = false;
    }
    // With the window gone there is no page to tell, and the batch is dropped.
    if (view_ == nullptr || batch.empty()) {
        return;
    }
    // The test in front makes the script do nothing on a page without the bridge object; the
    // events are then lost, not kept. Two events become __deliver([["a",1],["b",2]]), in the order
    // they were queued.
    std::string script = "window.__TRACKLUME__&&window.__TRACKLUME__.__deliver([";
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i) {
            script += ',';
        }
        script += batch[i];
    }
    script += "]);";
    // The length is given explicitly, and without a callback the script's outcome is ignored.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::filesystem::path GtkShell::app_data_dir() {
    return platform::app_data_dir();
}

// Falls back to the executable's own folder, as in a build tree: /work/build/tracklume gives
// /work/build. The result is empty only if the executable's path cannot be found.
std::optional<std::filesystem::path> GtkShell::resource_dir() {
    auto exe = support::current_exe();
    if (!exe) {
        return std::nullopt;
    }
    std::filesystem::path dir = exe->parent_path();
    // Installed: <prefix>/bin/tracklume with its resources in <prefix>/share/tracklume.
    std::error_code ec;
    if (dir.filename() == "bin") {
        auto share = dir.parent_path() / "share" / std::string(config_.identity.product_name);
        // With the error code passed in, a folder that cannot be examined counts as absent instead
        // of throwing.
        if (std::filesystem::is_directory(share, ec)) {
            return share;
        }
    }
    return dir;
}

// Does not judge the address; on_decide_policy asks url_allowed before calling. With test hooks
// on, the address is recorded and nothing is opened.
void GtkShell::open_url(const std::string& url) {
    if (builder_.options.test_hooks) {
        std::lock_guard lock(urls_mu_);
        opened_urls_.push_back(url);
        log_info("test hooks: recorded the opening of " + url);
        return;
    }
    GError* err = nullptr;
    if (!gtk_show_uri_on_window(window_, url.c_str(), GDK_CURRENT_TIME, &err)) {
        log_warning("could not open " + url + ": " +
                    (err != nullptr ? err->message : "unknown error"));
        if (err != nullptr) {
            g_error_free(err);
        }
        // Without a desktop's default handlers, xdg-open still knows the browser.
        gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
        // The address is one argument of its own and no command shell reads it. The program is
        // started without waiting, and a failure to start it is not reported.
        g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr);
    }
}

// Returns a copy made under the lock, so the caller can read it while open_url adds more.
std::vector<std::string> GtkShell::opened_urls() const {
    std::lock_guard lock(urls_mu_);
    return opened_urls_;
}

}  // namespace tracklume::gtk
