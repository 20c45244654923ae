#include "control/code_book.h"

namespace control {

base::Status StoredCodeBook::remember(const CodeAccount& code) {
  std::lock_guard lock(mu_);
  auto s = statements_.get("INSERT OR REPLACE INTO codes(account, created, expires) VALUES(?, ?, ?)");
  s->bind(1, code.account).bind(2, code.created).bind(3, code.expires);
  return s->run("history: record code account");
}

base::Result<std::vector<CodeAccount>> StoredCodeBook::codes() {
  std::lock_guard lock(mu_);
  auto s = statements_.get("SELECT account, created, expires FROM codes ORDER BY expires");
  if (!s->ok()) return db::error(db_, "history: code accounts");
  std::vector<CodeAccount> out;
  int rc;
  while ((rc = s->step()) == SQLITE_ROW) out.push_back({s->text(0), s->integer(1), s->integer(2)});
  if (rc != SQLITE_DONE) return db::error(db_, "history: code accounts");
  return out;
}

base::Status StoredCodeBook::forget(std::string_view account) {
  std::lock_guard lock(mu_);
  auto s = statements_.get("DELETE FROM codes WHERE account = ?");
  s->bind(1, account);
  return s->run("history: forget code account");
}

}  // namespace control
