#include "control/code_book.h"

namespace control {

base::Status StoredCodeBook::remember(const CodeAccount& code) {
  std::lock_guard lock(mu_);
  auto s = statements_.get(
      "INSERT OR REPLACE INTO codes(account, created, expires, note) VALUES(?, ?, ?, ?)");
  s->bind(1, code.account).bind(2, code.created).bind(3, code.expires).bind(4, code.note);
  return s->run("history: record code account");
}

base::Result<std::vector<CodeAccount>> StoredCodeBook::codes() {
  std::lock_guard lock(mu_);
  auto s = statements_.get(
      "SELECT account, created, expires, note, first_session, first_host, first_user, "
      "first_since, second_session, second_host, second_user, second_since FROM codes "
      "ORDER BY expires");
  if (!s->ok()) return db::error(db_, "history: code accounts");
  std::vector<CodeAccount> out;
  int rc;
  while ((rc = s->step()) == SQLITE_ROW) {
    CodeAccount c{s->text(0), s->integer(1), s->integer(2)};
    c.note = s->text(3);
    c.first = {s->text(4), s->text(5), s->text(6), s->integer(7)};
    c.second = {s->text(8), s->text(9), s->text(10), s->integer(11)};
    out.push_back(std::move(c));
  }
  if (rc != SQLITE_DONE) return db::error(db_, "history: code accounts");
  return out;
}

base::Status StoredCodeBook::forget(std::string_view account) {
  std::lock_guard lock(mu_);
  auto s = statements_.get("DELETE FROM codes WHERE account = ?");
  s->bind(1, account);
  return s->run("history: forget code account");
}

base::Status StoredCodeBook::used(std::string_view account, const CodeUse& use, bool second) {
  std::lock_guard lock(mu_);
  auto s = statements_.get(
      second ? "UPDATE codes SET second_session = ?, second_host = ?, second_user = ?, "
               "second_since = ? WHERE account = ?"
             : "UPDATE codes SET first_session = ?, first_host = ?, first_user = ?, "
               "first_since = ? WHERE account = ?");
  s->bind(1, use.session).bind(2, use.host).bind(3, use.user).bind(4, use.since).bind(5, account);
  return s->run("history: record a code's use");
}

}  // namespace control
