#pragma once

// The asset table of the built-in configuration: the built pages, each
// distinct file stored once as a Brotli stream, looked up by path key ("/index.html").
// GTK-free, so the lookup order and content types are unit-tested without a window.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklume::shell {

struct AssetStream {
    uint32_t offset;    // into AssetTable::data
    uint32_t size;      // compressed bytes
    uint32_t raw_size;  // bytes once decompressed
};

struct AssetEntry {
    std::string_view key;  // "/index.html"
    uint32_t stream;
};

// Generated at build time by tools/gen_assets.cpp; entries sorted by key bytes.
struct AssetTable {
    const AssetEntry* entries;
    size_t entry_count;
    const AssetStream* streams;
    size_t stream_count;
    const unsigned char* data;

    // The entry with exactly this key, or null (binary search).
    const AssetEntry* find(std::string_view key) const;
};

// The table of the built pages (web/dist), or of the built-in minimal page when the
// pages were not built.
const AssetTable& embedded_assets();

// %XX sequences decoded to bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The lookup order: drop one trailing "/", percent-decode (invalid UTF-8
// read lossily), empty -> "index.html", then the path, the path + ".html", the path +
// "/index.html" and "index.html". Null when nothing answers.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path);

// The stream decompressed whole; throws std::runtime_error on a corrupt stream.
std::string decompress_stream(const AssetTable& table, uint32_t stream);

// Content type from the file's signature where it has a known one, else from the
// extension of `name` (the key that was found, or a file name); `fallback` otherwise.
std::string_view content_type_for(std::string_view data, std::string_view name,
                                  std::string_view fallback = "application/octet-stream");

// Serves requests from a table; optionally keeps each stream once decompressed, so a
// file already served in the session is not decompressed again. Thread-safe.
class AssetServer {
  public:
    struct Response {
        std::shared_ptr<const std::string> body;
        std::string_view content_type;
        std::string_view key;  // the key that answered
    };

    explicit AssetServer(const AssetTable& table, bool cache_decoded);
    // Null when nothing answers the path; throws std::runtime_error on a corrupt stream.
    std::optional<Response> serve(std::string_view request_path);
    const AssetTable& table() const { return table_; }

  private:
    const AssetTable& table_;
    bool cache_;
    std::mutex mu_;
    std::vector<std::shared_ptr<const std::string>> decoded_;
};

}  // namespace tracklume::shell
