#pragma once

// A thin RAII layer over the SQLite C API. Every failure throws AppError::Db with
// SQLite's message; column reads are typed and strict (an INTEGER read of a REAL value
// is an error, not a conversion).

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tracklume::db {

class Connection;

class Statement {
  public:
    Statement(const Connection& conn, std::string_view sql);
    Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in "?1".
    Statement& bind(int idx, std::string_view text);
    Statement& bind(int idx, const char* text) { return bind(idx, std::string_view(text)); }
    Statement& bind(int idx, const std::string& text) { return bind(idx, std::string_view(text)); }
    Statement& bind(int idx, int64_t v);
    Statement& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
    Statement& bind(int idx, double v);
    Statement& bind(int idx, bool v) { return bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
    Statement& bind_null(int idx);
    template <typename T>
    Statement& bind(int idx, const std::optional<T>& v) {
        return v ? bind(idx, *v) : bind_null(idx);
    }

    // Next row: true while there is one.
    bool step();
    // Runs to completion, ignoring rows.
    void run();
    void reset();
    int parameter_count() const;

    bool is_null(int col) const;
    std::string text(int col) const;  // TEXT only
    // The same without a copy; valid until the statement steps again.
    std::string_view text_view(int col) const;
    std::optional<std::string> text_opt(int col) const;
    int64_t i64(int col) const;  // INTEGER only
    std::optional<int64_t> i64_opt(int col) const;
    double f64(int col) const;  // REAL or INTEGER
    std::optional<double> f64_opt(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }

  private:
    [[noreturn]] void wrong_type(int col) const;
    void check_bind(int rc);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
  public:
    // Read-write, creating a missing file, URI names, no per-connection mutex.
    static Connection open(const std::filesystem::path& path);
    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept {
        std::swap(db_, o.db_);
        return *this;
    }
    Connection(const Connection&) = delete;
    ~Connection();

    // Executes a batch of statements separated by ";".
    void exec(const char* sql) const;
    Statement prepare(std::string_view sql) const { return Statement(*this, sql); }
    int64_t changes() const { return sqlite3_changes64(db_); }
    sqlite3* raw() const { return db_; }

    [[noreturn]] void fail() const;
    std::string last_error() const { return sqlite3_errmsg(db_); }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A write transaction: BEGIN IMMEDIATE on construction (the write lock first, so that a
// second writer is waited for by the busy timeout rather than met half-way); ROLLBACK on
// destruction unless commit() ran.
class Transaction {
  public:
    explicit Transaction(const Connection& conn);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

  private:
    const Connection& conn_;
    bool done_ = false;
};

}  // namespace tracklume::db
