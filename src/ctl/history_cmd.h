// tova-ctl's history: the `history` subcommand, and the record that `run` keeps of a command.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/history.h"
#include "ctl/options.h"

namespace ctl {

// tova-ctl history [AGENT] [--since D] [--limit N] | history show ID [AGENT] |
// history prune --older-than D
int cmdHistory(const std::vector<std::string>& argv);

// The agents recorded in the history file of the settings, when that file exists; none otherwise
// (nothing is made).
std::vector<std::string> agentsInHistory(const Settings& s);

// The record of a run in the history file of the settings. A history that cannot be opened or
// written is a warning on standard error, shown once; the run goes on without it.
class RunRecord {
 public:
  explicit RunRecord(const Settings& s);
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // What a run engine records through; nullptr when there is no history.
  control::Recorder* recorder() { return history_.get(); }
  // The agents that commands were sent to before: a broker that hands retained statuses only to
  // subscriptions of their exact topic shows these by name.
  std::vector<std::string> knownAgents() {
    return history_ ? history_->agents() : std::vector<std::string>{};
  }

  void sent(const proto::Command& cmd, std::string_view keyFingerprint);
  void result(std::string_view agent, const proto::Result& r);
  void noAnswer(std::string_view agent, std::string_view id);
  void flush();

 private:
  void check(const base::Status& s);
  std::unique_ptr<control::History> history_;
  bool warned_ = false;
};

}  // namespace ctl
