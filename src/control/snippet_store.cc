#include "control/snippet_store.h"

#include <sqlite3.h>

#include <filesystem>

#include "base/format.h"
#include "control/history.h"
#include "control/history_db.h"

namespace control {
namespace {

constexpr int kBusyTimeoutMs = 5000;

using db::Stmt;

base::Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db::error(db, "snippets");
  return {};
}

// One write transaction: committed by commit(), else rolled back when it goes.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { began_ = exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_ && began_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  const base::Status& began() const { return began_; }
  base::Status commit() {
    done_ = true;
    auto s = exec(db_, "COMMIT");
    if (!s) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return s;
  }

 private:
  sqlite3* db_;
  base::Status began_;
  bool done_ = false;
};

bool hasTable(sqlite3* db) {
  Stmt s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'snippets'");
  return s.step() == SQLITE_ROW;
}

std::string_view modeName(SnippetMode m) {
  return m == SnippetMode::kShell ? "shell" : "words";
}

// The snippet name as stored, or nullopt.
base::Result<std::optional<Snippet>> load(sqlite3* db, std::string_view name) {
  Stmt head(db, "SELECT description FROM snippets WHERE name = ?");
  head.bind(1, name);
  int rc = head.step();
  if (rc == SQLITE_DONE) return std::optional<Snippet>();
  if (rc != SQLITE_ROW) return db::error(db, "snippets");
  Snippet s{.name = std::string(name), .description = head.text(0), .variants = {}};
  Stmt vars(db,
            "SELECT os, mode, line FROM snippet_variants WHERE snippet = ? ORDER BY "
            "CASE os WHEN 'windows' THEN 0 WHEN 'linux' THEN 1 ELSE 2 END");
  vars.bind(1, name);
  while ((rc = vars.step()) == SQLITE_ROW) {
    SnippetVariant v;
    v.os = vars.text(0);
    v.mode = vars.text(1) == "shell" ? SnippetMode::kShell : SnippetMode::kWords;
    v.line = vars.text(2);
    if (v.mode == SnippetMode::kWords) {
      Stmt words(db, "SELECT value FROM snippet_words WHERE snippet = ? AND os = ? ORDER BY pos");
      words.bind(1, name).bind(2, v.os);
      int wrc;
      while ((wrc = words.step()) == SQLITE_ROW) v.words.push_back(words.text(0));
      if (wrc != SQLITE_DONE) return db::error(db, "snippets");
      v.line.clear();
    }
    s.variants.push_back(std::move(v));
  }
  if (rc != SQLITE_DONE) return db::error(db, "snippets");
  return std::optional<Snippet>(std::move(s));
}

base::Status removeVariant(sqlite3* db, std::string_view name, std::string_view os) {
  Stmt w(db, "DELETE FROM snippet_words WHERE snippet = ? AND os = ?");
  if (auto s = w.bind(1, name).bind(2, os).run("snippets"); !s) return s;
  Stmt v(db, "DELETE FROM snippet_variants WHERE snippet = ? AND os = ?");
  return v.bind(1, name).bind(2, os).run("snippets");
}

base::Status storeVariant(sqlite3* db, std::string_view name, const SnippetVariant& v) {
  if (auto s = removeVariant(db, name, v.os); !s) return s;
  Stmt ins(db, "INSERT INTO snippet_variants(snippet, os, mode, line) VALUES (?, ?, ?, ?)");
  ins.bind(1, name).bind(2, v.os).bind(3, modeName(v.mode));
  ins.bind(4, v.mode == SnippetMode::kShell ? std::string_view(v.line) : std::string_view());
  if (auto s = ins.run("snippets"); !s) return s;
  for (std::size_t i = 0; v.mode == SnippetMode::kWords && i < v.words.size(); ++i) {
    Stmt w(db, "INSERT INTO snippet_words(snippet, os, pos, value) VALUES (?, ?, ?, ?)");
    w.bind(1, name).bind(2, v.os).bind(3, static_cast<std::int64_t>(i)).bind(4, v.words[i]);
    if (auto s = w.run("snippets"); !s) return s;
  }
  return {};
}

base::Status storeHead(sqlite3* db, const Snippet& s) {
  Stmt st(db,
          "INSERT INTO snippets(name, description, changed_ms) VALUES (?, ?, ?) "
          "ON CONFLICT(name) DO UPDATE SET description = excluded.description, "
          "changed_ms = excluded.changed_ms");
  return st.bind(1, s.name).bind(2, s.description).bind(3, unixMillisNow()).run("snippets");
}

}  // namespace

base::Result<std::unique_ptr<SnippetStore>> SnippetStore::open(const std::string& historyPath,
                                                               Access access) {
  // The history makes the file and brings its schema, snippets included, up to date.
  {
    auto h = History::open(historyPath, access == Access::kWrite ? History::Access::kRecord
                                                                 : History::Access::kRead);
    if (!h) return h.error();
  }
  sqlite3* raw = nullptr;
  const int flags = (access == Access::kWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(historyPath.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error e = base::errorf("%s: %s", historyPath,
                                 raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
    sqlite3_close_v2(raw);
    return e;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(raw, 1);
  return std::unique_ptr<SnippetStore>(new SnippetStore(historyPath, raw));
}

SnippetStore::~SnippetStore() {
  sqlite3_close_v2(db_);
}

base::Result<std::vector<Snippet>> SnippetStore::list() {
  std::vector<Snippet> out;
  if (!hasTable(db_)) return out;
  std::vector<std::string> names;
  {
    Stmt s(db_, "SELECT name FROM snippets ORDER BY name");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) names.push_back(s.text(0));
    if (rc != SQLITE_DONE) return base::wrap(path_ + ": %w", db::error(db_, "snippets"));
  }
  for (const std::string& name : names) {
    auto one = load(db_, name);
    if (!one) return base::wrap(path_ + ": %w", one.error());
    if (*one) out.push_back(std::move(**one));  // removed meanwhile: left out
  }
  return out;
}

base::Result<std::optional<Snippet>> SnippetStore::find(std::string_view name) {
  if (!hasTable(db_)) return std::optional<Snippet>();
  auto one = load(db_, name);
  if (!one) return base::wrap(path_ + ": %w", one.error());
  return one;
}

base::Result<bool> SnippetStore::setVariant(std::string_view name,
                                            const std::optional<std::string>& description,
                                            const SnippetVariant& v) {
  Transaction t(db_);
  if (!t.began()) return base::wrap(path_ + ": %w", t.began().error());
  auto old = load(db_, name);
  if (!old) return base::wrap(path_ + ": %w", old.error());
  Snippet s = old->value_or(Snippet{.name = std::string(name), .description = {}, .variants = {}});
  if (description) s.description = *description;
  bool replaced = false;
  for (SnippetVariant& have : s.variants) {
    if (have.os == v.os) {
      have = v;
      replaced = true;
    }
  }
  if (!replaced) s.variants.push_back(v);
  if (auto st = checkSnippet(s); !st) return st.error();
  if (auto st = storeHead(db_, s); !st) return base::wrap(path_ + ": %w", st.error());
  if (auto st = storeVariant(db_, name, v); !st) return base::wrap(path_ + ": %w", st.error());
  if (auto st = t.commit(); !st) return base::wrap(path_ + ": %w", st.error());
  return replaced;
}

base::Result<bool> SnippetStore::addIfMissing(const Snippet& s) {
  if (auto st = checkSnippet(s); !st) return st.error();
  Transaction t(db_);
  if (!t.began()) return base::wrap(path_ + ": %w", t.began().error());
  auto old = load(db_, s.name);
  if (!old) return base::wrap(path_ + ": %w", old.error());
  if (*old) return false;
  if (auto st = storeHead(db_, s); !st) return base::wrap(path_ + ": %w", st.error());
  for (const SnippetVariant& v : s.variants) {
    if (auto st = storeVariant(db_, s.name, v); !st) return base::wrap(path_ + ": %w", st.error());
  }
  if (auto st = t.commit(); !st) return base::wrap(path_ + ": %w", st.error());
  return true;
}

base::Result<bool> SnippetStore::remove(std::string_view name,
                                        const std::optional<std::string>& os) {
  Transaction t(db_);
  if (!t.began()) return base::wrap(path_ + ": %w", t.began().error());
  auto old = load(db_, name);
  if (!old) return base::wrap(path_ + ": %w", old.error());
  if (!*old) return false;
  std::size_t left = (*old)->variants.size();
  bool found = !os;
  for (const SnippetVariant& v : (*old)->variants) {
    if (os && v.os != *os) continue;
    found = true;
    --left;
    if (auto st = removeVariant(db_, name, v.os); !st) return base::wrap(path_ + ": %w", st.error());
  }
  if (!found) return false;
  if (left == 0) {
    Stmt del(db_, "DELETE FROM snippets WHERE name = ?");
    if (auto st = del.bind(1, name).run("snippets"); !st) return base::wrap(path_ + ": %w", st.error());
  }
  if (auto st = t.commit(); !st) return base::wrap(path_ + ": %w", st.error());
  return true;
}

}  // namespace control
