// The session code accounts this operator made on the broker, kept in the history file beside the
// commands (its table "codes"), so that they can be listed, revoked and swept.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/history_db.h"
#include "control/record.h"

namespace control {

// Over a connection of the history file that its owner has brought to the current schema; each
// call takes mu (the connection's lock, shared with the owner's other users of it) and is
// written at once, in a transaction of its own.
class StoredCodeBook final : public CodeBook {
 public:
  StoredCodeBook(sqlite3* db, std::mutex& mu) : db_(db), mu_(mu) { statements_.attach(db); }

  base::Status remember(const CodeAccount& code) override;
  base::Result<std::vector<CodeAccount>> codes() override;
  base::Status forget(std::string_view account) override;
  base::Status used(std::string_view account, const CodeUse& use, bool second) override;

 private:
  sqlite3* db_;
  std::mutex& mu_;
  db::Statements statements_;  // under mu_
};

}  // namespace control
