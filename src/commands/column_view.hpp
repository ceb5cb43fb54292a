#pragma once

// Reading a TEXT column without copying it, for loops over many rows. The view is valid
// until the statement steps again. Same strictness and wording as Statement::text.

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace tracklume::commands {

inline std::string_view text_view(const db::Statement& st, int col) {
    sqlite3_stmt* raw = st.raw();
    const int type = sqlite3_column_type(raw, col);
    if (type != SQLITE_TEXT) {
        static constexpr const char* kNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
        const char* name = sqlite3_column_name(raw, col);
        throw AppError::db(std::string("Invalid column type ") + kNames[type] + " at index: " +
                           std::to_string(col) + ", name: " + (name != nullptr ? name : ""));
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
    return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(raw, col)));
}

}  // namespace tracklume::commands
