#include "control/operator_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "control/history_db.h"
#include "platform/files.h"

namespace control {

const base::Error kErrOperatorExists("an operator of that name exists");
const base::Error kErrNoOperator("no operator of that name");
const base::Error kErrLastAdmin("the last admin cannot be removed or lose the role");

namespace {

base::Status checkOperator(const Operator& op) {
  if (auto s = validOperatorName(op.name); !s) return s;
  if (auto s = validDisplayName(op.displayName); !s) return s;
  for (const std::string& p : op.agents) {
    const bool printable = std::all_of(p.begin(), p.end(), [](char c) { return c > ' ' && c < 127; });
    if (p.empty() || p.size() > 255 || !printable) {
      return base::errorf("agent pattern %q: 1 to 255 printable ASCII characters", p);
    }
  }
  return {};
}

// ---- memory

}  // namespace

base::Result<std::vector<Operator>> MemoryOperatorStore::list() {
  std::lock_guard lock(mu_);
  std::vector<Operator> out;
  for (const auto& [name, op] : ops_) out.push_back(op);
  return out;
}

base::Result<std::optional<Operator>> MemoryOperatorStore::find(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(name);
  if (it == ops_.end()) return std::optional<Operator>();
  return std::optional<Operator>(it->second);
}

base::Status MemoryOperatorStore::add(const Operator& op) {
  if (auto s = checkOperator(op); !s) return s;
  std::lock_guard lock(mu_);
  if (ops_.contains(op.name)) return base::errorf("operator %s: %w", op.name, kErrOperatorExists);
  ops_.emplace(op.name, op);
  return {};
}

namespace {

// True when an admin other than name remains.
template <class Map>
bool otherAdmin(const Map& ops, std::string_view name) {
  return std::any_of(ops.begin(), ops.end(), [&](const auto& kv) {
    return kv.first != name && kv.second.role == Role::kAdmin;
  });
}

}  // namespace

base::Status MemoryOperatorStore::update(const Operator& op) {
  if (auto s = checkOperator(op); !s) return s;
  std::lock_guard lock(mu_);
  auto it = ops_.find(op.name);
  if (it == ops_.end()) return base::errorf("operator %s: %w", op.name, kErrNoOperator);
  if (it->second.role == Role::kAdmin && op.role != Role::kAdmin && !otherAdmin(ops_, op.name)) {
    return base::errorf("operator %s: %w", op.name, kErrLastAdmin);
  }
  it->second = op;
  return {};
}

base::Status MemoryOperatorStore::remove(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(name);
  if (it == ops_.end()) return base::errorf("operator %s: %w", name, kErrNoOperator);
  if (it->second.role == Role::kAdmin && !otherAdmin(ops_, name)) {
    return base::errorf("operator %s: %w", name, kErrLastAdmin);
  }
  ops_.erase(it);
  return {};
}

base::Status MemoryOperatorStore::setPassword(std::string_view name, std::string_view hash) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(name);
  if (it == ops_.end()) return base::errorf("operator %s: %w", name, kErrNoOperator);
  it->second.passwordHash = std::string(hash);
  return {};
}

base::Status MemoryOperatorStore::setSecondFactor(std::string_view name, const SecondFactor& f) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(name);
  if (it == ops_.end()) return base::errorf("operator %s: %w", name, kErrNoOperator);
  it->second.totpSecret = f.totpSecret;
  it->second.totpEnabled = f.totpEnabled;
  it->second.totpLastStep = f.totpLastStep;
  it->second.recoveryHashes = f.recoveryHashes;
  return {};
}

base::Result<bool> MemoryOperatorStore::useTotpStep(std::string_view name, std::int64_t step) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(name);
  if (it == ops_.end()) return base::errorf("operator %s: %w", name, kErrNoOperator);
  if (step <= it->second.totpLastStep) return false;
  it->second.totpLastStep = step;
  return true;
}

base::Result<bool> MemoryOperatorStore::useRecoveryCode(std::string_view name,
                                                        std::string_view hash) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(name);
  if (it == ops_.end()) return base::errorf("operator %s: %w", name, kErrNoOperator);
  auto& hashes = it->second.recoveryHashes;
  auto h = std::find(hashes.begin(), hashes.end(), hash);
  if (h == hashes.end()) return false;
  hashes.erase(h);
  return true;
}

// ---- SQLite

namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS team_operators(
  name TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  role TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  totp_secret TEXT NOT NULL,
  totp_enabled INTEGER NOT NULL,
  totp_last_step INTEGER NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS team_operator_agents(
  name TEXT NOT NULL, pos INTEGER NOT NULL, pattern TEXT NOT NULL, PRIMARY KEY(name, pos));
CREATE TABLE IF NOT EXISTS team_recovery_codes(
  name TEXT NOT NULL, hash TEXT NOT NULL, PRIMARY KEY(name, hash));
)sql";

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

using db::exec;
using db::Stmt;

}  // namespace

struct SqliteOperatorStore::Impl {
  std::string path;
  sqlite3* db = nullptr;
  std::mutex mu;  // one transaction at a time on the one connection

  ~Impl() { sqlite3_close_v2(db); }

  // Undoes the open transaction, if one is open; a failure here leaves nothing more to do.
  void rollback() {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // Runs body in a transaction (a write transaction unless readOnly), committed when it
  // returns no error.
  template <class T, class F>
  base::Result<T> write(F&& body, bool readOnly = false) {
    std::lock_guard lock(mu);
    if (auto s = exec(db, readOnly ? "BEGIN" : "BEGIN IMMEDIATE"); !s) return base::errorf("%s: %w", path, s.error());
    base::Result<T> r = body();
    if (!r) {
      rollback();
      return r;
    }
    if (auto s = exec(db, "COMMIT"); !s) {
      rollback();
      return base::errorf("%s: %w", path, s.error());
    }
    return r;
  }

  base::Result<std::optional<Operator>> load(std::string_view name) {
    Stmt s(db,
           "SELECT name, display_name, role, password_hash, totp_secret, totp_enabled, "
           "totp_last_step, created_ms FROM team_operators WHERE name = ?");
    s.bind(1, name);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return std::optional<Operator>();
    if (rc != SQLITE_ROW) return db::error(db, "reading an operator");
    Operator op;
    op.name = s.text(0);
    op.displayName = s.text(1);
    // A role this program does not know (a newer one wrote it) gives no rights beyond seeing.
    op.role = parseRole(s.text(2)).value_or(Role::kViewer);
    op.passwordHash = s.text(3);
    op.totpSecret = s.text(4);
    op.totpEnabled = s.integer(5) != 0;
    op.totpLastStep = s.integer(6);
    op.createdMs = s.integer(7);
    Stmt a(db, "SELECT pattern FROM team_operator_agents WHERE name = ? ORDER BY pos");
    a.bind(1, name);
    int arc;
    while ((arc = a.step()) == SQLITE_ROW) op.agents.push_back(a.text(0));
    if (arc != SQLITE_DONE) return db::error(db, "reading an operator's agents");
    Stmt c(db, "SELECT hash FROM team_recovery_codes WHERE name = ? ORDER BY rowid");
    c.bind(1, name);
    int crc;
    while ((crc = c.step()) == SQLITE_ROW) op.recoveryHashes.push_back(c.text(0));
    if (crc != SQLITE_DONE) return db::error(db, "reading an operator's recovery codes");
    return std::optional<Operator>(std::move(op));
  }

  base::Status save(const Operator& op) {
    Stmt s(db,
           "INSERT OR REPLACE INTO team_operators(name, display_name, role, password_hash, "
           "totp_secret, totp_enabled, totp_last_step, created_ms) VALUES(?,?,?,?,?,?,?,?)");
    s.bind(1, op.name).bind(2, op.displayName).bind(3, roleName(op.role)).bind(4, op.passwordHash);
    s.bind(5, op.totpSecret).bind(6, std::int64_t{op.totpEnabled ? 1 : 0});
    s.bind(7, op.totpLastStep).bind(8, op.createdMs);
    if (auto r = s.run("writing an operator"); !r) return r;
    if (auto r = drop(op.name, false); !r) return r;
    for (std::size_t i = 0; i < op.agents.size(); ++i) {
      Stmt a(db, "INSERT INTO team_operator_agents(name, pos, pattern) VALUES(?,?,?)");
      a.bind(1, op.name).bind(2, static_cast<std::int64_t>(i)).bind(3, op.agents[i]);
      if (auto r = a.run("writing an operator's agents"); !r) return r;
    }
    for (const std::string& h : op.recoveryHashes) {
      Stmt c(db, "INSERT OR IGNORE INTO team_recovery_codes(name, hash) VALUES(?,?)");
      c.bind(1, op.name).bind(2, h);
      if (auto r = c.run("writing an operator's recovery codes"); !r) return r;
    }
    return {};
  }

  // Deletes the rows of the operator's agents and codes, and with self the operator's own.
  base::Status drop(std::string_view name, bool self) {
    const char* const sqls[] = {"DELETE FROM team_operator_agents WHERE name = ?",
                                "DELETE FROM team_recovery_codes WHERE name = ?",
                                "DELETE FROM team_operators WHERE name = ?"};
    for (std::size_t i = 0; i < (self ? 3u : 2u); ++i) {
      Stmt s(db, sqls[i]);
      s.bind(1, name);
      if (auto r = s.run("deleting an operator"); !r) return r;
    }
    return {};
  }

  base::Result<bool> otherAdmin(std::string_view name) {
    Stmt s(db, "SELECT count(*) FROM team_operators WHERE role = 'admin' AND name <> ?");
    s.bind(1, name);
    if (s.step() != SQLITE_ROW) return db::error(db, "counting admins");
    return s.integer(0) > 0;
  }
};

base::Result<std::unique_ptr<SqliteOperatorStore>> SqliteOperatorStore::open(
    const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(fsPath(path), ec)) {
    const auto dir = fsPath(path).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    // Made empty by us, so that it is private from its first byte (SQLite gives its -wal and
    // -shm files the mode of the database file). Another process may have made it meanwhile.
    auto made = platform::writeNewFile(path, "", platform::FileAccess::kOwnerOnly);
    if (!made && !std::filesystem::exists(fsPath(path), ec)) return made.error();
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  const int rc = sqlite3_open_v2(path.c_str(), &impl->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    return base::errorf("%s: %s", path,
                        impl->db != nullptr ? sqlite3_errmsg(impl->db) : "cannot open");
  }
  sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(impl->db, 1);
  // The history keeps the file in WAL mode; the same here, so that either may open it first.
  if (auto s = exec(impl->db, "PRAGMA journal_mode = WAL"); !s) {
    return base::errorf("%s: %w", path, s.error());
  }
  if (auto s = exec(impl->db, "PRAGMA synchronous = NORMAL"); !s) {
    return base::errorf("%s: %w", path, s.error());
  }
  auto made = impl->write<bool>([&]() -> base::Result<bool> {
    if (auto s = exec(impl->db, kSchema); !s) return s.error();
    return true;
  });
  if (!made) return base::errorf("%s: %w", path, made.error());
  return std::unique_ptr<SqliteOperatorStore>(new SqliteOperatorStore(std::move(impl)));
}

SqliteOperatorStore::SqliteOperatorStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteOperatorStore::~SqliteOperatorStore() = default;

base::Result<std::vector<Operator>> SqliteOperatorStore::list() {
  return impl_->write<std::vector<Operator>>([&]() -> base::Result<std::vector<Operator>> {
    std::vector<std::string> names;
    {
      Stmt s(impl_->db, "SELECT name FROM team_operators ORDER BY name");
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) names.push_back(s.text(0));
      if (rc != SQLITE_DONE) return db::error(impl_->db, "listing operators");
    }
    std::vector<Operator> out;
    for (const auto& n : names) {
      auto op = impl_->load(n);
      if (!op) return op.error();
      if (*op) out.push_back(std::move(**op));
    }
    return out;
  }, true);
}

base::Result<std::optional<Operator>> SqliteOperatorStore::find(std::string_view name) {
  return impl_->write<std::optional<Operator>>([&] { return impl_->load(name); }, true);
}

base::Status SqliteOperatorStore::add(const Operator& op) {
  if (auto s = checkOperator(op); !s) return s;
  auto r = impl_->write<bool>([&]() -> base::Result<bool> {
    auto existing = impl_->load(op.name);
    if (!existing) return existing.error();
    if (*existing) return base::errorf("operator %s: %w", op.name, kErrOperatorExists);
    if (auto s = impl_->save(op); !s) return s.error();
    return true;
  });
  if (!r) return r.error();
  return {};
}

base::Status SqliteOperatorStore::update(const Operator& op) {
  if (auto s = checkOperator(op); !s) return s;
  auto r = impl_->write<bool>([&]() -> base::Result<bool> {
    auto existing = impl_->load(op.name);
    if (!existing) return existing.error();
    if (!*existing) return base::errorf("operator %s: %w", op.name, kErrNoOperator);
    if ((*existing)->role == Role::kAdmin && op.role != Role::kAdmin) {
      auto other = impl_->otherAdmin(op.name);
      if (!other) return other.error();
      if (!*other) return base::errorf("operator %s: %w", op.name, kErrLastAdmin);
    }
    if (auto s = impl_->save(op); !s) return s.error();
    return true;
  });
  if (!r) return r.error();
  return {};
}

base::Status SqliteOperatorStore::remove(std::string_view name) {
  auto r = impl_->write<bool>([&]() -> base::Result<bool> {
    auto existing = impl_->load(name);
    if (!existing) return existing.error();
    if (!*existing) return base::errorf("operator %s: %w", name, kErrNoOperator);
    if ((*existing)->role == Role::kAdmin) {
      auto other = impl_->otherAdmin(name);
      if (!other) return other.error();
      if (!*other) return base::errorf("operator %s: %w", name, kErrLastAdmin);
    }
    if (auto s = impl_->drop(name, true); !s) return s.error();
    return true;
  });
  if (!r) return r.error();
  return {};
}

base::Status SqliteOperatorStore::setPassword(std::string_view name, std::string_view hash) {
  auto r = impl_->write<bool>([&]() -> base::Result<bool> {
    Stmt s(impl_->db, "UPDATE team_operators SET password_hash = ? WHERE name = ?");
    s.bind(1, hash).bind(2, name);
    if (auto w = s.run("writing a password"); !w) return w.error();
    if (sqlite3_changes(impl_->db) != 1) return base::errorf("operator %s: %w", name, kErrNoOperator);
    return true;
  });
  if (!r) return r.error();
  return {};
}

base::Status SqliteOperatorStore::setSecondFactor(std::string_view name, const SecondFactor& f) {
  auto r = impl_->write<bool>([&]() -> base::Result<bool> {
    Stmt s(impl_->db,
           "UPDATE team_operators SET totp_secret = ?, totp_enabled = ?, totp_last_step = ? "
           "WHERE name = ?");
    s.bind(1, f.totpSecret).bind(2, std::int64_t{f.totpEnabled ? 1 : 0});
    s.bind(3, f.totpLastStep).bind(4, name);
    if (auto w = s.run("writing a second factor"); !w) return w.error();
    if (sqlite3_changes(impl_->db) != 1) return base::errorf("operator %s: %w", name, kErrNoOperator);
    Stmt d(impl_->db, "DELETE FROM team_recovery_codes WHERE name = ?");
    d.bind(1, name);
    if (auto w = d.run("writing a second factor"); !w) return w.error();
    for (const std::string& h : f.recoveryHashes) {
      Stmt c(impl_->db, "INSERT OR IGNORE INTO team_recovery_codes(name, hash) VALUES(?,?)");
      c.bind(1, name).bind(2, h);
      if (auto w = c.run("writing recovery codes"); !w) return w.error();
    }
    return true;
  });
  if (!r) return r.error();
  return {};
}

base::Result<bool> SqliteOperatorStore::useTotpStep(std::string_view name, std::int64_t step) {
  return impl_->write<bool>([&]() -> base::Result<bool> {
    Stmt s(impl_->db,
           "UPDATE team_operators SET totp_last_step = ? WHERE name = ? AND totp_last_step < ?");
    s.bind(1, step).bind(2, name).bind(3, step);
    if (auto r = s.run("recording a used code"); !r) return r.error();
    if (sqlite3_changes(impl_->db) == 1) return true;
    auto existing = impl_->load(name);
    if (!existing) return existing.error();
    if (!*existing) return base::errorf("operator %s: %w", name, kErrNoOperator);
    return false;
  });
}

base::Result<bool> SqliteOperatorStore::useRecoveryCode(std::string_view name,
                                                        std::string_view hash) {
  return impl_->write<bool>([&]() -> base::Result<bool> {
    Stmt s(impl_->db, "DELETE FROM team_recovery_codes WHERE name = ? AND hash = ?");
    s.bind(1, name).bind(2, hash);
    if (auto r = s.run("using a recovery code"); !r) return r.error();
    if (sqlite3_changes(impl_->db) == 1) return true;
    auto existing = impl_->load(name);
    if (!existing) return existing.error();
    if (!*existing) return base::errorf("operator %s: %w", name, kErrNoOperator);
    return false;
  });
}

}  // namespace control
