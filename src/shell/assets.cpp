/*
 * Answers requests for embedded, Brotli-compressed assets with their bytes, a content type and the
 * matched key. The request path is percent-decoded and looked up in a sorted table, with fallbacks
 * that end at the main page. The entry found names a stream, which is decompressed and, with
 * caching on, kept for later requests. The cache is indexed by stream, so entries naming the same
 * stream share its bytes. The content type is judged from the decoded bytes first and from the
 * name second.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

#include "support/text.hpp"

namespace tracklume::shell {

// Binary search, so the entries must be sorted by key in byte order or existing keys are missed.
// lower_bound yields the first key not below the wanted one, hence the equality test.
const AssetEntry* AssetTable::find(std::string_view key) const {
    const AssetEntry* end = entries + entry_count;
    const AssetEntry* it = std::lower_bound(
        entries, end, key, [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != end && it->key == key ? it : nullptr;
}

namespace {

// Returns -1 for anything but a hex digit, which tells percent_decode to leave the text as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool starts_with(std::string_view s, std::string_view p) {
    // substr clamps the length, so data shorter than the signature compares unequal and nothing is
    // read past its end.
    return s.substr(0, p.size()) == p;
}

// Only the last path segment counts: "/v1.2/readme" has no extension, and "/a.tar.gz" has "gz".
std::string_view extension_of(std::string_view name) {
    auto slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : base.substr(dot + 1);
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return r;
}

// Signatures of binary formats (the web fonts, images, archives); text formats have
// none and go by their extension.
std::string_view sniff(std::string_view d) {
    using namespace std::string_view_literals;
    if (starts_with(d, "wOF2"sv) || starts_with(d, "wOFF"sv)) {
        return "application/font-woff";
    }
    // The sv suffix keeps the zero bytes; read as a C string, this signature would be empty and
    // match everything.
    if (starts_with(d, "\x00\x01\x00\x00\x00"sv) || starts_with(d, "OTTO"sv)) {
        return "application/font-sfnt";
    }
    if (starts_with(d, "\x89PNG\r\n\x1a\n"sv)) {
        return "image/png";
    }
    if (starts_with(d, "\xff\xd8\xff"sv)) {
        return "image/jpeg";
    }
    if (starts_with(d, "GIF87a"sv) || starts_with(d, "GIF89a"sv)) {
        return "image/gif";
    }
    // RIFF also wraps other formats such as WAV, so the form type at offset 8 decides. The size
    // test comes first because substr throws when the offset lies beyond the end.
    if (d.size() >= 12 && starts_with(d, "RIFF"sv) && d.substr(8, 4) == "WEBP"sv) {
        return "image/webp";
    }
    if (starts_with(d, "\x00\x00\x01\x00"sv) && d.size() >= 6) {
        return "image/vnd.microsoft.icon";
    }
    if (starts_with(d, "BM"sv) && d.size() >= 14) {
        return "image/bmp";
    }
    if (starts_with(d, "\x00asm"sv)) {
        return "application/wasm";
    }
    if (starts_with(d, "%PDF-"sv)) {
        return "application/pdf";
    }
    if (starts_with(d, "\x1f\x8b"sv)) {
        return "application/gzip";
    }
    if (starts_with(d, "PK\x03\x04"sv)) {
        return "application/zip";
    }
    return {};
}

// The result views a string literal in the static table, so it stays valid after the local `ext`
// is gone.
std::string_view by_extension(std::string_view name) {
    std::string ext = lower(extension_of(name));
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row rows[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"woff", "application/font-woff"},
        {"woff2", "application/font-woff"},
        {"wasm", "application/wasm"},
        {"map", "application/json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
    };
    for (const auto& r : rows) {
        if (r.ext == ext) {
            return r.type;
        }
    }
    return {};
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after the sign: "%41" becomes 4 * 16 + 1 = 65, "A", while the "%"
        // in "a%2" is copied as it stands. Malformed escapes such as "%zz" are kept too.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// "/docs/" is tried as "/docs", "/docs.html" and "/docs/index.html", then as "/index.html". The
// result is null only when the table lacks that last page too.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path) {
    std::string_view p = request_path;
    // One slash is dropped, before decoding, so an encoded "%2F" at the end stays. A bare "/"
    // becomes empty and selects the main page.
    if (!p.empty() && p.back() == '/') {
        p.remove_suffix(1);
    }
    std::string path = support::lossy_utf8(percent_decode(p));
    std::string key;
    if (path.empty()) {
        key = "/index.html";
    } else {
        key = path[0] == '/' ? path : "/" + path;
    }
    if (const AssetEntry* e = table.find(key)) {
        return e;
    }
    if (const AssetEntry* e = table.find(key + ".html")) {
        return e;
    }
    if (const AssetEntry* e = table.find(key + "/index.html")) {
        return e;
    }
    return table.find("/index.html");
}

std::string decompress_stream(const AssetTable& table, uint32_t stream) {
    if (stream >= table.stream_count) {
        throw std::runtime_error("no such asset stream");
    }
    const AssetStream& s = table.streams[stream];
    std::string out(s.raw_size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t n = out.size();
    BrotliDecoderResult r = BrotliDecoderDecompress(s.size, table.data + s.offset, &n,
                                                    reinterpret_cast<uint8_t*>(out.data()));
    // The recorded size must match exactly; a stream that decodes to fewer bytes is refused as
    // well.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || n != s.raw_size) {
        throw std::runtime_error("corrupt asset stream " + std::to_string(stream));
    }
    return out;
}

std::string_view content_type_for(std::string_view data, std::string_view name,
                                  std::string_view fallback) {
    // SVG is text: its signature would say nothing useful.
    if (lower(extension_of(name)) != "svg") {
        // Signatures outrank the name: PNG bytes under "a.jpg" are served as image/png.
        if (auto t = sniff(data); !t.empty()) {
            return t;
        }
    }
    if (auto t = by_extension(name); !t.empty()) {
        return t;
    }
    return fallback;
}

// With caching, decoded_ has one empty slot per stream; without it there are none, so serve() must
// not index it then.
AssetServer::AssetServer(const AssetTable& table, bool cache_decoded)
    : table_(table), cache_(cache_decoded), decoded_(cache_decoded ? table.stream_count : 0) {}

std::optional<AssetServer::Response> AssetServer::serve(std::string_view request_path) {
    const AssetEntry* e = resolve_asset(table_, request_path);
    if (e == nullptr) {
        return std::nullopt;
    }
    std::shared_ptr<const std::string> body;
    if (cache_) {
        {
            std::lock_guard lock(mu_);
            body = decoded_[e->stream];
        }
        if (!body) {
            // Decompressed without the lock, so other requests are not held up meanwhile. Two
            // threads may therefore decode the same stream at once.
            body = std::make_shared<const std::string>(decompress_stream(table_, e->stream));
            std::lock_guard lock(mu_);
            // The first thread to store its copy wins; a later one drops its own and shares the
            // stored body.
            if (decoded_[e->stream]) {
                body = decoded_[e->stream];
            } else {
                decoded_[e->stream] = body;
            }
        }
    } else {
        body = std::make_shared<const std::string>(decompress_stream(table_, e->stream));
    }
    // The response shares ownership of the body, so serving a cached asset copies no bytes.
    return Response{body, content_type_for(*body, e->key), e->key};
}

}  // namespace tracklume::shell
