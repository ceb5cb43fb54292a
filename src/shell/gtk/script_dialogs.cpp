#include "shell/gtk/script_dialogs.hpp"

namespace tracklume::gtk {

namespace {

struct DialogOwner {
    GtkWindow** parent;
    std::string title;
};

// One open dialog: WebKit's request, kept until the user answers it.
struct OpenDialog {
    WebKitScriptDialog* request;
    GtkWidget* entry;  // the prompt's text field, else null
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    const bool accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(open->request)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(open->request, accepted);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // Left unset, the prompt answers null, as a cancelled prompt does.
            if (accepted) {
                webkit_script_dialog_prompt_set_text(open->request,
                                                     gtk_entry_get_text(GTK_ENTRY(open->entry)));
            }
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            break;
    }
    webkit_script_dialog_close(open->request);
    webkit_script_dialog_unref(open->request);
    delete open;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_entry_activate(GtkEntry*, gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
    auto* owner = static_cast<DialogOwner*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
    const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* dialog = gtk_message_dialog_new(
        *owner->parent,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
        webkit_script_dialog_get_message(request));
    gtk_window_set_title(GTK_WINDOW(dialog), owner->title.c_str());
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Stay on Page", GTK_RESPONSE_CANCEL,
                               "_Leave Page", GTK_RESPONSE_OK, nullptr);
    } else if (question) {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                               GTK_RESPONSE_OK, nullptr);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    auto* open = new OpenDialog{webkit_script_dialog_ref(request), nullptr};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        open->entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(open->entry),
                           webkit_script_dialog_prompt_get_default_text(request));
        // Enter in the field answers as OK does.
        g_signal_connect(open->entry, "activate", G_CALLBACK(on_entry_activate), dialog);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_pack_end(GTK_BOX(area), open->entry, FALSE, FALSE, 0);
    }
    // Closing the dialog by its frame or Escape answers as Cancel does.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
    gtk_widget_show_all(dialog);
    if (open->entry != nullptr) {
        gtk_widget_grab_focus(open->entry);
    }
    return TRUE;  // answered here: WebKit shows no dialog of its own
}

}  // namespace

void handle_script_dialogs(WebKitWebView* view, GtkWindow** parent, std::string title) {
    auto* owner = new DialogOwner{parent, std::move(title)};  // lives as long as the view
    g_signal_connect_data(
        view, "script-dialog", G_CALLBACK(on_script_dialog), owner,
        [](gpointer data, GClosure*) { delete static_cast<DialogOwner*>(data); }, GConnectFlags{});
}

}  // namespace tracklume::gtk
