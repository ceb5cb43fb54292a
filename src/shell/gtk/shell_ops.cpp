// The shell operations that the page may call (the granted set). The
// permission check has already passed; what is granted but has no meaning in this
// window (menus, tray icons, images) answers that it is not available.

#include <filesystem>
#include <thread>

#include "lib/task_runtime.hpp"
#include "platform/app_folders.hpp"
#include "platform/reveal.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/logging.hpp"
#include "shell/permissions.hpp"
#include "support/folders.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace tracklume::gtk {

namespace {

namespace fs = std::filesystem;
using json::Json;

// A refusal whose text goes to the page unchanged. It does not derive from std::exception, so
// run_shell_op needs a catch clause of its own for it.
struct OpError {
    std::string text;
};

// A missing key and a value of another type give the same error; an empty text passes. When args
// is not an object at all, find yields end() and the error is the same too.
std::string text_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) {
        throw OpError{std::string("the argument ") + key + " must be text"};
    }
    return it->get<std::string>();
}

double number_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) {
        throw OpError{std::string("the argument ") + key + " must be a number"};
    }
    return it->get<double>();
}

Json size_json(int w, int h) {
    return {{"width", w}, {"height", h}};
}
Json pos_json(int x, int y) {
    return {{"x", x}, {"y", y}};
}

// GTK measures in logical pixels while the page is given device pixels, so sizes and positions are
// multiplied by this factor on the way out. Without a window it is 1, which leaves values as they
// are.
int scale_of(GtkShell& sh) {
    return sh.window() ? gtk_widget_get_scale_factor(GTK_WIDGET(sh.window())) : 1;
}

// Before the window is realized there is no GdkWindow; the state is then 0 and every flag tested
// on it reads as false.
GdkWindowState state_of(GtkShell& sh) {
    GdkWindow* gw = sh.window() ? gtk_widget_get_window(GTK_WIDGET(sh.window())) : nullptr;
    return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

// Describes a monitor in device pixels, using the monitor's own scale and not the window's: a
// logical 1920 by 1080 at scale 2 is reported as 3840 by 2160. A null monitor becomes JSON null,
// so callers can pass on what GDK returns without a check.
Json monitor_json(GdkMonitor* m) {
    if (m == nullptr) {
        return nullptr;
    }
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? Json(model) : Json(nullptr)},
            {"size", size_json(geo.width * s, geo.height * s)},
            {"position", pos_json(geo.x * s, geo.y * s)},
            {"scaleFactor", s},
            {"workArea",
             {{"position", pos_json(work.x * s, work.y * s)},
              {"size", size_json(work.width * s, work.height * s)}}}};
}

GdkDisplay* display_of(GtkShell& sh) {
    return sh.window() ? gtk_widget_get_display(GTK_WIDGET(sh.window()))
                       : gdk_display_get_default();
}

// Hands the window move to the window manager, based on the press that the shell recorded earlier.
// Without a recorded press nothing happens, and the page still gets a normal answer.
void start_dragging(GtkShell& sh) {
    const GtkShell::Press& p = sh.last_press();
    if (!sh.window() || !p.valid) {
        return;
    }
    // Only while the button that was pressed is still down: a click that has already
    // ended must not leave the window stuck to the pointer.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(sh.view()));
    GdkSeat* seat = gdk_display_get_default_seat(display_of(sh));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // If the GDK window or the pointer cannot be had, the button state is unknown and the drag
    // goes ahead without this check.
    if (gw != nullptr && pointer != nullptr) {
        GdkModifierType mask{};
        gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
        if (!(mask & GDK_BUTTON1_MASK)) {
            return;
        }
    }
    // The button, root position and time are those of the original press, since the window manager
    // ties the move to that event.
    gtk_window_begin_move_drag(sh.window(), static_cast<gint>(p.button),
                               static_cast<gint>(p.x_root), static_cast<gint>(p.y_root), p.time);
}

void toggle_maximize(GtkShell& sh) {
    if (!sh.window()) {
        return;
    }
    if (gtk_window_is_maximized(sh.window())) {
        gtk_window_unmaximize(sh.window());
    } else {
        gtk_window_maximize(sh.window());
    }
}

// Runs one "window:" operation and returns its JSON result; operations that only act return null.
// An unknown name falls through all the tests to the throw at the end. The scale, GDK window and
// state are read once at the top, so they describe the window as it was before the operation. The
// GDK window can be null, so branches that use it need their own check.
Json window_op(GtkShell& sh, const std::string& name, const Json& args) {
    GtkWindow* w = sh.window();
    if (w == nullptr) {
        throw OpError{"the window is gone"};
    }
    int s = scale_of(sh);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkWindowState st = state_of(sh);
    if (name == "start_dragging") {
        start_dragging(sh);
        return nullptr;
    }
    if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
        toggle_maximize(sh);
        return nullptr;
    }
    if (name == "minimize") {
        gtk_window_iconify(w);
        return nullptr;
    }
    if (name == "maximize") {
        gtk_window_maximize(w);
        return nullptr;
    }
    if (name == "close") {
        // Asks for closing as the title bar button would, so a delete-event handler still has its
        // say.
        gtk_window_close(w);
        return nullptr;
    }
    if (name == "set_position") {
        gtk_window_move(w, static_cast<int>(number_arg(args, "x")),
                        static_cast<int>(number_arg(args, "y")));
        return nullptr;
    }
    // The size without the window manager's frame: 800 by 600 at scale 2 is answered as 1600 by
    // 1200.
    if (name == "inner_size") {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return size_json(width * s, height * s);
    }
    if (name == "outer_size") {
        // The frame extents include the window manager's decorations. Without a GDK window the
        // rectangle stays zeroed and the answer is 0 by 0.
        GdkRectangle r{};
        if (gw) {
            gdk_window_get_frame_extents(gw, &r);
        }
        return size_json(r.width * s, r.height * s);
    }
    if (name == "inner_position") {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return pos_json(x * s, y * s);
    }
    if (name == "outer_position") {
        GdkRectangle r{};
        if (gw) {
            gdk_window_get_frame_extents(gw, &r);
        }
        return pos_json(r.x * s, r.y * s);
    }
    if (name == "scale_factor") {
        return s;
    }
    if (name == "title") {
        return gtk_window_get_title(w) ? Json(gtk_window_get_title(w)) : Json("");
    }
    if (name == "theme") {
        // Must be a gboolean: g_object_get is variadic and writes an int-sized value through the
        // pointer, which would overrun a C++ bool.
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return dark ? "dark" : "light";
    }
    if (name == "current_monitor") {
        return gw ? monitor_json(gdk_display_get_monitor_at_window(display_of(sh), gw))
                  : Json(nullptr);
    }
    if (name == "primary_monitor") {
        return monitor_json(gdk_display_get_primary_monitor(display_of(sh)));
    }
    if (name == "available_monitors") {
        Json list = Json::array();
        GdkDisplay* d = display_of(sh);
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        }
        return list;
    }
    if (name == "monitor_from_point") {
        // The way back from device to logical pixels, in whole numbers: x = 1501 at scale 2 asks
        // for 750.
        int x = static_cast<int>(number_arg(args, "x")) / s,
            y = static_cast<int>(number_arg(args, "y")) / s;
        return monitor_json(gdk_display_get_monitor_at_point(display_of(sh), x, y));
    }
    if (name == "cursor_position") {
        // On a display without a seat the position is reported as 0, 0.
        GdkSeat* seat = gdk_display_get_default_seat(display_of(sh));
        int x = 0, y = 0;
        if (seat) {
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        }
        return pos_json(x * s, y * s);
    }
    if (name == "get_all_windows") {
        // The shell has a single window, so the list is fixed.
        return Json::array({"main"});
    }
    if (name == "is_always_on_top") {
        return (st & GDK_WINDOW_STATE_ABOVE) != 0;
    }
    if (name == "is_closable") {
        return gtk_window_get_deletable(w) != FALSE;
    }
    if (name == "is_decorated") {
        return gtk_window_get_decorated(w) != FALSE;
    }
    if (name == "is_enabled") {
        return gtk_widget_is_sensitive(GTK_WIDGET(w)) != FALSE;
    }
    if (name == "is_focused") {
        return gtk_window_is_active(w) != FALSE;
    }
    if (name == "is_fullscreen") {
        return (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    // Both names share one answer, as GTK has one resizable setting and no separate one for
    // maximizing.
    if (name == "is_maximizable" || name == "is_resizable") {
        return gtk_window_get_resizable(w) != FALSE;
    }
    if (name == "is_maximized") {
        return gtk_window_is_maximized(w) != FALSE;
    }
    if (name == "is_minimizable") {
        return true;
    }
    if (name == "is_minimized") {
        return (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    if (name == "is_visible") {
        return gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE;
    }
    throw OpError{"window:" + name + " is not available in this shell"};
}

// Path helpers for the page. Apart from the base folders and "resolve", they work on the text of
// the path alone and do not look at the disk, so the path need not exist.
Json path_op(const std::string& name, const Json& args) {
    if (name == "resolve_directory") {
        std::string dir = text_arg(args, "directory");
        auto home = support::home_dir();
        if (dir == "appData" || dir == "appLocalData") {
            return support::path_text(platform::app_data_dir());
        }
        if (dir == "appLog") {
            return support::path_text(platform::app_log_dir());
        }
        // Without a home folder, "home" and "document" fail this test and end in the "unknown base
        // folder" error below.
        if (dir == "home" && home) {
            return support::path_text(*home);
        }
        if (dir == "temp") {
            return support::path_text(support::temp_dir());
        }
        if (dir == "document" && home) {
            return support::path_text(*home / "Documents");
        }
        throw OpError{"unknown base folder " + dir};
    }
    if (name == "join" || name == "resolve") {
        auto it = args.find("paths");
        if (it == args.end() || !it->is_array()) {
            throw OpError{"the argument paths must be a list"};
        }
        fs::path p;
        for (const auto& part : *it) {
            if (!part.is_string()) {
                throw OpError{"the argument paths must be a list of texts"};
            }
            // An absolute part discards what was joined before it: "/a", "b", "/c" gives "/c".
            p /= part.get<std::string>();
        }
        if (name == "resolve") {
            // Relative paths are completed from the working directory of the process.
            p = fs::absolute(p);
        }
        // Dots are resolved as text, without following symbolic links: "/a/b/../c" becomes "/a/c".
        return support::path_text(p.lexically_normal());
    }
    // Read after the branches above because those take other arguments. From here on "path" is
    // required, so even an unknown name without it fails with the error about the argument.
    fs::path p(text_arg(args, "path"));
    if (name == "normalize") {
        return support::path_text(p.lexically_normal());
    }
    if (name == "dirname") {
        return support::path_text(p.parent_path());
    }
    if (name == "extname") {
        // The last extension without its dot: "a.tar.gz" gives "gz". A name such as ".profile"
        // counts as having none and gives an empty text.
        return support::path_text(
            p.extension().native().empty() ? "" : p.extension().native().substr(1));
    }
    if (name == "basename") {
        std::string base = support::path_text(p.filename());
        auto ext = args.find("ext");
        if (ext != args.end() && ext->is_string()) {
            std::string e = ext->get<std::string>();
            // The size test comes first because the subtraction would wrap around for a suffix
            // longer than the name. "song.mp3" with ".mp3" keeps 8 - 4 = 4 characters, "song";
            // with "mp3" the dot stays.
            if (base.size() >= e.size() && base.compare(base.size() - e.size(), e.size(), e) == 0) {
                base.resize(base.size() - e.size());
            }
        }
        return base;
    }
    if (name == "is_absolute") {
        return p.is_absolute();
    }
    throw OpError{"path:" + name + " is not available in this shell"};
}

}  // namespace

// Splits the operation at its first colon, so "window:title" becomes group "window" and name
// "title", then runs the matching branch. Branches either set the result, which is answered once
// at the end, or throw, which becomes an error answer in the catch clauses. One branch hands the
// reply to a worker and returns early. Whatever is added here must keep to one answer per call.
void run_shell_op(GtkShell& sh, const std::string& op, const Json& args, const ReplyPtr& reply) {
    auto colon = op.find(':');
    std::string group = op.substr(0, colon), name = op.substr(colon + 1);
    try {
        Json result = nullptr;
        const Identity& id = sh.config().identity;
        if (group == "window") {
            result = window_op(sh, name, args);
        } else if (group == "event") {
            // Both names do the same: a target given with emit_to is not looked at. A missing
            // payload is sent as null.
            if (name == "emit" || name == "emit_to") {
                auto payload = args.find("payload");
                sh.emit(text_arg(args, "event"), payload == args.end() ? Json(nullptr) : *payload);
            }
            // listen and unlisten: the page keeps its handlers; every event is delivered.
        } else if (group == "app") {
            if (name == "name") {
                result = std::string(id.product_name);
            } else if (name == "version") {
                result = std::string(id.version);
            } else if (name == "identifier") {
                result = std::string(id.identifier);
            } else if (name == "bundle_type") {
                result = nullptr;
            } else if (name == "supports_multiple_windows") {
                result = false;
            } else if (name == "shell_version") {
                result = "tracklume-gtk " + std::string(id.version) + " (WebKitGTK " +
                         std::to_string(webkit_get_major_version()) + "." +
                         std::to_string(webkit_get_minor_version()) + "." +
                         std::to_string(webkit_get_micro_version()) + ")";
            }
        } else if (group == "opener" && sh.builder().url_opener) {
            if (name == "open_url") {
                std::string url = text_arg(args, "url");
                // The permission to call the operation does not cover every address, so the URL
                // itself is checked before it is opened.
                if (!shell::url_allowed(url)) {
                    throw OpError{"opening " + url + " is not allowed"};
                }
                sh.open_url(url);
            } else if (name == "reveal_item_in_dir") {
                std::string path = text_arg(args, "path");
                // The file manager runs until it has handed the item over: off the main thread.
                lib::TaskRuntime::global().spawn([&sh, reply, path]() noexcept {
                    // The lambda is noexcept, so an exception leaving it would end the process;
                    // the failures are therefore turned into error answers here. Its copy of reply
                    // keeps the pending answer alive after run_shell_op has returned, and answer
                    // may be called from this thread because it delivers on the main one.
                    try {
                        int code = platform::reveal(path);
                        if (code == 0) {
                            sh.answer(reply, true, "null");
                        } else {
                            sh.answer_error(reply, "revealing " + path + " failed with exit code " +
                                                       std::to_string(code));
                        }
                    } catch (const support::SpawnError& e) {
                        sh.answer_error(reply, "revealing failed: " + e.text());
                    } catch (const std::exception& e) {
                        sh.answer_error(reply, std::string("revealing failed: ") + e.what());
                    }
                });
                // Skips the common answer at the end, since the worker sends the one answer for
                // this call.
                return;
            }
        } else if (group == "shell" && name == "open" && sh.builder().shell_open) {
            // The URL arrives under the key "path" here, unlike "url" in the opener group.
            std::string url = text_arg(args, "path");
            if (!shell::url_allowed(url)) {
                throw OpError{"opening " + url + " is not allowed"};
            }
            sh.open_url(url);
        } else if (group == "path") {
            result = path_op(name, args);
        } else if (group == "webview") {
            if (name == "get_all_webviews") {
                result = Json::array({{{"label", "main"}, {"windowLabel", "main"}}});
            } else if (name == "webview_position") {
                result = pos_json(0, 0);
            } else if (name == "webview_size") {
                // Zeroed first, so that without a web view the size is 0 by 0. The allocation is
                // in logical pixels and is scaled like the window sizes.
                GtkAllocation a{};
                if (sh.view()) {
                    gtk_widget_get_allocation(GTK_WIDGET(sh.view()), &a);
                }
                result = size_json(a.width * scale_of(sh), a.height * scale_of(sh));
            } else if (name == "internal_toggle_devtools" && sh.builder().options.test_hooks) {
                WebKitWebInspector* ins = webkit_web_view_get_inspector(sh.view());
                webkit_web_inspector_show(ins);
            } else {
                throw OpError{op + " is not available in this shell"};
            }
        } else if (group == "test") {  // test hooks only (checked by the caller)
            if (name == "emit") {
                auto payload = args.find("payload");
                // Copied, because args belongs to the caller and may be gone when the worker runs.
                // The reply does not wait for the worker, so the page may see the answer and the
                // event in either order.
                Json p = payload == args.end() ? Json(nullptr) : *payload;
                // From a worker thread, as the core's long jobs emit.
                lib::TaskRuntime::global().spawn([&sh, p]() noexcept { sh.emit("test-event", p); });
            } else if (name == "snapshot") {
                // The real window as the X server shows it (with the GTK window buttons).
                std::string path = text_arg(args, "path");
                GdkWindow* gw =
                    sh.window() ? gtk_widget_get_window(GTK_WIDGET(sh.window())) : nullptr;
                if (gw == nullptr) {
                    throw OpError{"no window"};
                }
                GdkPixbuf* pix = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                            gdk_window_get_height(gw));
                if (pix == nullptr) {
                    throw OpError{"the window could not be read"};
                }
                GError* err = nullptr;
                gboolean saved = gdk_pixbuf_save(pix, path.c_str(), "png", &err, nullptr);
                // Released before the result is looked at, so that the throw below does not leak
                // it.
                g_object_unref(pix);
                if (!saved) {
                    // The message is copied out before the error that owns it is freed.
                    std::string m = err ? err->message : "unknown error";
                    if (err) {
                        g_error_free(err);
                    }
                    throw OpError{"saving the snapshot failed: " + m};
                }
            } else if (name == "opened_urls") {
                result = sh.opened_urls();
            } else {
                throw OpError{op + " is not a test operation"};
            }
        } else {
            throw OpError{op + " is not available in this shell"};
        }
        // Inside the try block on purpose: if turning the result into text throws, the page still
        // gets an error answer.
        sh.answer(reply, true, json::dump(result));
    } catch (const OpError& e) {
        sh.answer_error(reply, e.text);
    } catch (const std::exception& e) {
        // Errors from libraries know nothing of the operation, so its name is put in front, which
        // OpError texts do not need.
        sh.answer_error(reply, op + " failed: " + e.what());
    }
}

}  // namespace tracklume::gtk
