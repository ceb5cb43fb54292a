// The baseline of the start-up benchmark: a bare WebKitGTK window of ours that loads a
// small static page from a custom scheme; the page's script posts a message, and the
// program prints "first-call" and exits when it arrives. With --paint the page posts it
// two animation frames after its content is in place (a frame with it has been produced)
// and the program prints "first-paint", as tracklume does with
// --test-exit-after-first-paint.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kPage = "<script>webkit.messageHandlers.ready.postMessage('go')</script>";
constexpr const char* kPaintPage =
    "<!doctype html><html><body style=\"margin:0;background:#0a0a0a;color:#fafafa;"
    "font-family:sans-serif\"><div id=\"root\"><h1>Dashboard</h1><p>A static page.</p></div>"
    "<script>requestAnimationFrame(() => requestAnimationFrame(() => "
    "webkit.messageHandlers.ready.postMessage('go')))</script></body></html>";
const char* g_page = kPage;
const char* g_word = "first-call\n";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* s = g_memory_input_stream_new_from_data(
        g_page, static_cast<gssize>(std::strlen(g_page)), nullptr);
    webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(std::strlen(g_page)),
                                     "text/html");
    g_object_unref(s);
}

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::fputs(g_word, stdout);
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc > 1 && std::strcmp(argv[1], "--paint") == 0) {
        g_page = kPaintPage;
        g_word = "first-paint\n";
    }
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "bare", serve, nullptr, nullptr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(ucm, "ready");
    g_signal_connect(ucm, "script-message-received::ready", G_CALLBACK(on_ready), nullptr);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                              "user-content-manager", ucm, nullptr));
    gtk_container_add(GTK_CONTAINER(win), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
