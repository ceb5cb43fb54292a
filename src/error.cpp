/*
 * Supplies the wording an AppError is shown with. The constructor uses the prefix to build the
 * display text once, while the diagnostic form is put together on request from the variant name
 * and the bare message.
 */
#include "error.hpp"

#include <cstring>

namespace tracklume {

std::string_view AppError::prefix(Kind kind) noexcept {
    switch (kind) {
        case Kind::Db:
            return "db error: ";
        case Kind::Io:
            return "io error: ";
        case Kind::Json:
            return "json error: ";
        case Kind::Http:
            return "http error: ";
        case Kind::Python:
            return "python: ";
        case Kind::Anthropic:
            return "anthropic: ";
        case Kind::Other:
            return "";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "";
}

std::string_view AppError::name(Kind kind) noexcept {
    switch (kind) {
        case Kind::Db:
            return "Db";
        case Kind::Io:
            return "Io";
        case Kind::Json:
            return "Json";
        case Kind::Http:
            return "Http";
        case Kind::Python:
            return "Python";
        case Kind::Anthropic:
            return "Anthropic";
        case Kind::Other:
            return "Other";
    }
    return "Other";
}

std::string AppError::diagnostic() const {
    return std::string(name(kind_)) + "(" + message_ + ")";
}

// With "open" and 2 on Linux the message is "open: No such file or directory (os error 2)", and
// the display text puts "io error: " before it. An empty `what` drops the colon too.
AppError AppError::io_errno(std::string_view what, int err) {
    std::string m(what);
    if (!m.empty()) {
        m += ": ";
    }
    m += std::strerror(err);
    m += " (os error " + std::to_string(err) + ")";
    return io(std::move(m));
}

}  // namespace tracklume
