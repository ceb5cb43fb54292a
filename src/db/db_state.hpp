#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace tracklume::db {

// The process's one connection behind a mutex. Handlers lock it only around their own
// statements, never while a script, a tool or the network is being waited for.
class DbState {
  public:
    // Creates the folder, opens or creates cache.db in it and brings the schema up to date.
    static std::unique_ptr<DbState> open(const std::filesystem::path& folder);

    class Guard {
      public:
        explicit Guard(DbState& s) : lock_(s.mu_), conn_(s.conn_) {}
        const Connection& conn() const { return conn_; }
        const Connection* operator->() const { return &conn_; }

      private:
        std::unique_lock<std::mutex> lock_;
        const Connection& conn_;
    };
    Guard lock() { return Guard(*this); }

  private:
    explicit DbState(Connection c) : conn_(std::move(c)) {}
    std::mutex mu_;
    Connection conn_;
};

// Full path of cache.db, recorded by the first open.
std::optional<std::filesystem::path> db_path();

// Absent when the statement fails, no row matches or the value is NULL.
std::optional<std::string> get_meta(const Connection& conn, std::string_view key);
void set_meta(const Connection& conn, std::string_view key, std::string_view value);

}  // namespace tracklume::db
