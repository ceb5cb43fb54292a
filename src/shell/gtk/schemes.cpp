// The two URL schemes of the window: "tracklume" serves the asset table,
// "tracklume-asset" serves local files below $HOME/Library/Pioneer/rekordbox.

#include <fcntl.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/logging.hpp"
#include "shell/local_files.hpp"

namespace tracklume::gtk {

namespace {

// Ends the request with a "not found" error, whatever the real cause; the cause is told in the
// message alone. WebKit does not take over the error, so it is freed here.
void fail(WebKitURISchemeRequest* request, const std::string& message) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

// Answers with status 200 and the stream as body. A length of -1 means unknown, and then no
// Content-Length is sent. The caller keeps its own reference to the stream and must drop it
// afterwards.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length,
            std::string_view type, bool cors) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    std::string t(type);
    webkit_uri_scheme_response_set_content_type(response, t.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // Headers given explicitly, so that the page sees its content type (fetch).
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", t.c_str());
    if (length >= 0) {
        soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
    }
    if (cors) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Atomic, so that it can be read from any thread without a lock.
std::atomic<gint64> g_last_script_served{0};

}  // namespace

gint64 last_script_served_us() {
    return g_last_script_served.load();
}

void serve_app_scheme(WebKitURISchemeRequest* request, shell::AssetServer& assets) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string p = path != nullptr ? path : "";
    std::optional<shell::AssetServer::Response> r;
    try {
        r = assets.serve(p);
    } catch (const std::exception& e) {
        log_warning("asset " + p + ": " + e.what());
        fail(request, e.what());
        return;
    }
    if (!r) {
        fail(request, "no asset answers " + p);
        return;
    }
    // The body stays alive as long as the stream reads it.
    auto* keep = new std::shared_ptr<const std::string>(r->body);
    // The bytes point straight into the shared string without a copy. The heap-held shared_ptr is
    // what keeps that string alive, and the lambda deletes it once the last reference to the bytes
    // is gone.
    GBytes* bytes = g_bytes_new_with_free_func(
        r->body->data(), r->body->size(),
        [](gpointer data) { delete static_cast<std::shared_ptr<const std::string>*>(data); }, keep);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    finish(request, stream, static_cast<gint64>(r->body->size()), r->content_type, false);
    // An exact comparison: a type with a parameter after it would not be counted as a script.
    if (r->content_type == "text/javascript") {
        g_last_script_served.store(g_get_monotonic_time());
    }
    // Drops this function's own references; the response holds the stream and the stream holds the
    // bytes for as long as WebKit reads.
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Three gates come before any data: a home folder, the decision of check_local_file, and a
// successful open. The path opened is the one the decision returned, not the text from the
// request.
void serve_local_file_scheme(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string p = path != nullptr ? path : "";
    auto root = shell::local_files_root();
    if (!root) {
        fail(request, "refused: no home folder");
        return;
    }
    shell::LocalFileDecision d = shell::check_local_file(p, *root);
    if (!d.allowed) {
        log_info("local file refused (" + d.reason + "): " + p);
        fail(request, "refused: " + d.reason);
        return;
    }
    GFile* file = g_file_new_for_path(d.real.c_str());
    GError* err = nullptr;
    GFileInputStream* in = g_file_read(file, nullptr, &err);
    g_object_unref(file);
    if (in == nullptr) {
        std::string m = err != nullptr ? err->message : "cannot read";
        if (err != nullptr) {
            g_error_free(err);
        }
        fail(request, m);
        return;
    }
    // Size and signature for the content type.
    std::string head(64, '\0');
    // The file is opened a second time for its size and first bytes, because reading them from the
    // stream would move its position and cut the start off the body. If this open or the seek
    // fails, the length stays -1 and the file is still served.
    gint64 length = -1;
    int fd = ::open(d.real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::pread(fd, head.data(), head.size(), 0);
        // Cut to what was really read: a 10-byte file leaves 10 bytes, a failed read none, so no
        // zero padding reaches the type check.
        head.resize(n > 0 ? static_cast<size_t>(n) : 0);
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end >= 0) {
            length = end;
        }
        ::close(fd);
    } else {
        head.clear();
    }
    std::string type(shell::content_type_for(head, d.real.filename().native()));
    // These files come from another scheme than the pages, so the cross-origin header is needed
    // for a page to read them with fetch.
    finish(request, G_INPUT_STREAM(in), length, type, true);
    g_object_unref(in);
}

}  // namespace tracklume::gtk
