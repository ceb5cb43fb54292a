/*
 * Puts owning objects over SQLite's C handles and turns failures to open, prepare, bind or step
 * into AppError. A Statement is bound, stepped, then read column by column, with the stored type
 * checked before a value is taken. Columns may be read only after step() returned true, and a
 * stepped statement needs reset() before it is bound again, as SQLite refuses the bind otherwise.
 * A Transaction brackets such work on one Connection.
 */
#include "db/sqlite.hpp"

namespace tracklume::db {

namespace {

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace

Connection Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // NOMUTEX leaves serialising to the caller: threads may share this connection only one at a
    // time, which DbState's mutex arranges.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // text is copied first because closing frees it.
    if (rc != SQLITE_OK) {
        std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw AppError::db(msg);
    }
    sqlite3_extended_result_codes(db, 0);
    return Connection(db);
}

Connection::~Connection() {
    if (db_ != nullptr) {
        // This form tolerates statements not yet finalized and puts off the real close until the
        // last one is.
        sqlite3_close_v2(db_);
    }
}

void Connection::fail() const {
    throw AppError::db(sqlite3_errmsg(db_));
}

void Connection::exec(const char* sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err != nullptr ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw AppError::db(msg);
    }
}

Statement::Statement(const Connection& conn, std::string_view sql) : db_(conn.raw()) {
    // No tail pointer is passed, so only the first statement is compiled: of "a; b", b is ignored.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
        throw AppError::db(sqlite3_errmsg(db_));
    }
    // Blank or comment-only SQL prepares with SQLITE_OK yet yields no statement.
    if (stmt_ == nullptr) {
        throw AppError::db("empty statement");
    }
}

Statement::~Statement() {
    if (stmt_ != nullptr) {
        sqlite3_finalize(stmt_);
    }
}

void Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) {
        throw AppError::db(sqlite3_errmsg(db_));
    }
}

Statement& Statement::bind(int idx, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
    // step().
    check_bind(
        sqlite3_bind_text64(stmt_, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind(int idx, int64_t v) {
    check_bind(sqlite3_bind_int64(stmt_, idx, v));
    return *this;
}
Statement& Statement::bind(int idx, double v) {
    check_bind(sqlite3_bind_double(stmt_, idx, v));
    return *this;
}
Statement& Statement::bind_null(int idx) {
    check_bind(sqlite3_bind_null(stmt_, idx));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Copied before the reset, which is itself a call that can set the connection's error.
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw AppError::db(msg);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // The result is ignored because it only repeats the last step's error. A reset alone would
    // keep the old bindings; clearing makes them NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(stmt_);
}

void Statement::wrong_type(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    throw AppError::db(
        std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) +
        " at index: " + std::to_string(col) + ", name: " + (name != nullptr ? name : ""));
}

bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::string_view Statement::text_view(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
        wrong_type(col);
    }
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::text(int col) const {
    return std::string(text_view(col));
}
std::optional<std::string> Statement::text_opt(int col) const {
    if (is_null(col)) {
        return std::nullopt;
    }
    return text(col);
}
int64_t Statement::i64(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
        wrong_type(col);
    }
    return sqlite3_column_int64(stmt_, col);
}
std::optional<int64_t> Statement::i64_opt(int col) const {
    if (is_null(col)) {
        return std::nullopt;
    }
    return i64(col);
}
double Statement::f64(int col) const {
    int t = sqlite3_column_type(stmt_, col);
    // An INTEGER 3 reads as 3.0 here, while i64() on a REAL 3.0 throws "Invalid column type Real".
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
        wrong_type(col);
    }
    return sqlite3_column_double(stmt_, col);
}
std::optional<double> Statement::f64_opt(int col) const {
    if (is_null(col)) {
        return std::nullopt;
    }
    return f64(col);
}

Transaction::Transaction(const Connection& conn) : conn_(conn) {
    conn_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!done_) {
        // Goes round exec(), whose exception must not leave a destructor.
        sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    conn_.exec("COMMIT");
    // Reached only when COMMIT succeeded; if exec() throws, done_ stays false and the destructor
    // rolls back.
    done_ = true;
}

}  // namespace tracklume::db
