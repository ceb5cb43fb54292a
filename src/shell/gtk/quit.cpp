#include "shell/gtk/quit.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <initializer_list>

namespace tracklume::gtk {

namespace {

struct QuitTarget {
    GtkApplication* app;
    GtkWindow** window;
    int* signal;
};

void quit(QuitTarget& t) {
    // The window goes first, so that it is off the screen while the jobs unwind.
    if (*t.window != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(*t.window));
    }
    if (GdkDisplay* display = gdk_display_get_default()) {
        gdk_display_flush(display);
    }
    g_application_quit(G_APPLICATION(t.app));
}

struct SignalQuit {
    QuitTarget* target;
    int signal;
};

gboolean on_signal(gpointer data) {
    auto* s = static_cast<SignalQuit*>(data);
    if (*s->target->signal == 0) {
        *s->target->signal = s->signal;
    }
    quit(*s->target);
    return G_SOURCE_CONTINUE;
}

void on_quit_action(GSimpleAction*, GVariant*, gpointer data) {
    quit(*static_cast<QuitTarget*>(data));
}

}  // namespace

void install_quit(GtkApplication* app, GtkWindow** window, int* signal) {
    auto* target = new QuitTarget{app, window, signal};  // lives as long as the application
    GSimpleAction* action = g_simple_action_new("quit", nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(on_quit_action), target);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
    const gchar* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", accels);
    for (int sig : {SIGTERM, SIGINT}) {
        g_unix_signal_add(sig, on_signal, new SignalQuit{target, sig});
    }
}

}  // namespace tracklume::gtk
