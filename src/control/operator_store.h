// Where the operators of a team console are kept: an interface, an in-memory store for tests
// and a single process, and a SQLite store in tables of their own (team_operators,
// team_recovery_codes), made when missing, in any SQLite file (the history file among them:
// the history's own tables and schema version are left as they are).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/operators.h"

namespace control {

// Causes of the store's errors, for base::is.
extern const base::Error kErrOperatorExists;
extern const base::Error kErrNoOperator;
extern const base::Error kErrLastAdmin;

// The second-factor part of an Operator.
struct SecondFactor {
  std::string totpSecret;
  bool totpEnabled = false;
  std::int64_t totpLastStep = -1;
  std::vector<std::string> recoveryHashes;
};

class OperatorStore {
 public:
  virtual ~OperatorStore() = default;

  // Sorted by name.
  virtual base::Result<std::vector<Operator>> list() = 0;
  // nullopt when there is no operator of that name.
  virtual base::Result<std::optional<Operator>> find(std::string_view name) = 0;
  // kErrOperatorExists when the name is taken. The name and display name must be valid.
  virtual base::Status add(const Operator& op) = 0;
  // Replaces the operator of op.name with op; kErrNoOperator when there is none, kErrLastAdmin
  // when it would leave no admin.
  virtual base::Status update(const Operator& op) = 0;
  // kErrNoOperator, kErrLastAdmin as update.
  virtual base::Status remove(std::string_view name) = 0;

  // Changes only the password hash, or only the second factor (secret, enabled, last used step,
  // recovery codes), so that a login that changes these never undoes an admin's change of the
  // operator's role or agents made meanwhile. kErrNoOperator when there is none.
  virtual base::Status setPassword(std::string_view name, std::string_view hash) = 0;
  virtual base::Status setSecondFactor(std::string_view name, const SecondFactor& f) = 0;

  // Records step as the operator's last used one when it is later than the one stored; false
  // when it is not (two logins racing with one code: only one wins).
  virtual base::Result<bool> useTotpStep(std::string_view name, std::int64_t step) = 0;
  // Deletes the recovery code of that hash; false when the operator has none such (used by a
  // login racing with this one).
  virtual base::Result<bool> useRecoveryCode(std::string_view name, std::string_view hash) = 0;
};

class MemoryOperatorStore final : public OperatorStore {
 public:
  base::Result<std::vector<Operator>> list() override;
  base::Result<std::optional<Operator>> find(std::string_view name) override;
  base::Status add(const Operator& op) override;
  base::Status update(const Operator& op) override;
  base::Status remove(std::string_view name) override;
  base::Status setPassword(std::string_view name, std::string_view hash) override;
  base::Status setSecondFactor(std::string_view name, const SecondFactor& f) override;
  base::Result<bool> useTotpStep(std::string_view name, std::int64_t step) override;
  base::Result<bool> useRecoveryCode(std::string_view name, std::string_view hash) override;

 private:
  std::mutex mu_;
  std::map<std::string, Operator, std::less<>> ops_;
};

class SqliteOperatorStore final : public OperatorStore {
 public:
  // Opens the SQLite file at path (made, mode 0600 / an owner-only ACL, when missing) and makes
  // the operators' tables when it has none.
  static base::Result<std::unique_ptr<SqliteOperatorStore>> open(const std::string& path);
  ~SqliteOperatorStore() override;
  SqliteOperatorStore(const SqliteOperatorStore&) = delete;
  SqliteOperatorStore& operator=(const SqliteOperatorStore&) = delete;

  base::Result<std::vector<Operator>> list() override;
  base::Result<std::optional<Operator>> find(std::string_view name) override;
  base::Status add(const Operator& op) override;
  base::Status update(const Operator& op) override;
  base::Status remove(std::string_view name) override;
  base::Status setPassword(std::string_view name, std::string_view hash) override;
  base::Status setSecondFactor(std::string_view name, const SecondFactor& f) override;
  base::Result<bool> useTotpStep(std::string_view name, std::int64_t step) override;
  base::Result<bool> useRecoveryCode(std::string_view name, std::string_view hash) override;

  struct Impl;

 private:
  explicit SqliteOperatorStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace control
