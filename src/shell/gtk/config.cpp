/*
 * Ties the built-in defaults to the embedded asset table and throws unless it has a start page and
 * valid stream indexes.
 */
#include "shell/gtk/config.hpp"

#include <stdexcept>

namespace tracklume::gtk {

BuiltInConfig build_config() {
    BuiltInConfig c;
    c.assets = &shell::embedded_assets();
    if (c.assets->find("/index.html") == nullptr) {
        throw std::runtime_error("the asset table has no /index.html");
    }
    // Indexes start at 0: with 3 streams, 3 fails.
    for (size_t i = 0; i < c.assets->entry_count; ++i) {
        if (c.assets->entries[i].stream >= c.assets->stream_count) {
            throw std::runtime_error("the asset table names a missing stream");
        }
    }
    return c;
}

}  // namespace tracklume::gtk
