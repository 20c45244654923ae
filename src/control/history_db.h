// The SQLite pieces that the history file's stores share (history.cc, code_book.cc): a
// connection, statements prepared once per connection and reused, errors with SQLite's text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace control::db {

struct Close {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, Close>;

inline base::Error error(sqlite3* db, std::string_view what) {
  return base::errorf("%s: %s", what, sqlite3_errmsg(db));
}

inline base::Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error e(msg != nullptr ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return e;
  }
  return {};
}

// Undoes the open transaction, if one is open; a failure here leaves nothing more to do.
inline void rollback(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// A prepared statement.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    prepared_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) ==
                SQLITE_OK;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return prepared_; }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Stmt& bind(int i, std::string_view text) {
    // An empty view may have no data: still text, never NULL.
    sqlite3_bind_text(stmt_, i, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  base::Status run(std::string_view what) {
    if (!ok()) return error(db_, what);
    const int rc = step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return error(db_, what);
    return {};
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string()
                        : std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool prepared_;
};

// The statements of one connection, each prepared at its first use and kept until the cache
// goes (before its connection closes). A statement handed out is reset, its bindings cleared,
// when its handle goes, so that none keeps a read transaction open between uses. Not for
// threads at once: its user holds the connection's lock.
class Statements {
 public:
  class Use {
   public:
    explicit Use(Stmt& s) : s_(&s) {}
    ~Use() {
      if (s_ != nullptr) s_->reset();
    }
    Use(Use&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use& operator=(Use&&) = delete;
    Stmt& operator*() const { return *s_; }
    Stmt* operator->() const { return s_; }

   private:
    Stmt* s_;
  };

  void attach(sqlite3* db) { db_ = db; }
  Use get(const std::string& sql) {
    std::unique_ptr<Stmt>& s = cache_[sql];
    // One that failed to prepare (a table an older file lacks) is tried again next time.
    if (s == nullptr || !s->ok()) s = std::make_unique<Stmt>(db_, sql);
    return Use(*s);
  }
  void clear() { cache_.clear(); }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Stmt>> cache_;
};

}  // namespace control::db
