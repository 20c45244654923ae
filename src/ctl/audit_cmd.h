// tova-ctl's part of the audit record: what this operator does is recorded in the history file
// (with the name of --by and the address "local"), and `tova-ctl audit export` writes it out.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/audit.h"
#include "ctl/options.h"
#include "proto/proto.h"

namespace ctl {

// The audit record of the settings' history file, for one subcommand. A record that cannot be
// opened or written is a warning on standard error, shown once; the action goes on without it.
// No history file (--history off): nothing is recorded.
class AuditLog {
 public:
  explicit AuditLog(const Settings& s);
  // historyOpen false: the history file could not be opened, which was said already; the same
  // file unusable for the record is not said again.
  AuditLog(const Settings& s, bool historyOpen);
  // An event of this operator; from any thread. detail must hold no secret.
  void record(std::string_view action, std::string_view target, std::string detail = {});
  // An event of another operator: one logged in on the team console, from address.
  void recordAs(std::string who, std::string address, std::string_view action,
                std::string_view target, std::string detail = {});

 private:
  void warn(const base::Error& e);
  std::string by_;
  std::unique_ptr<control::Audit> audit_;
  std::atomic<bool> warned_{false};
};

// The detail of a command for the record: its words as the console shows them, the directory,
// the names of its environment entries (never their values) and the size of its standard input.
std::string auditDetail(const proto::Command& cmd);

// Agents or patterns for the record's target: each rendered as a word, joined by one blank.
std::string auditTargets(const std::vector<std::string>& targets);

// tova-ctl audit export --since WHEN [--until WHEN] --format json
int cmdAudit(const std::vector<std::string>& argv);

}  // namespace ctl
