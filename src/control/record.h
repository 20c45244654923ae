// What the control side keeps of the commands it signs: the seam between running commands (the
// command line's run, the web console) and the store that keeps them (the history database).
// Every call may come from any thread; an implementation serialises them itself. A failing store
// must never stop a command: callers show a returned error once as a warning and go on.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proto/proto.h"

namespace control {

// Where an agent runs, as its status named it; empty where that is not known.
struct AgentSeat {
  std::string host;
  std::string user;
};

class Recorder {
 public:
  virtual ~Recorder() = default;

  // A signed command, before it is published. keyFingerprint names the public key of the
  // signing key (lower-case hex of the SHA-256 of its 32 raw bytes). Queued like the results:
  // a run engine records through sentBatch, which is durable before the envelopes go out.
  virtual base::Status sent(const proto::Command& cmd, std::string_view keyFingerprint) = 0;

  struct Sending {
    std::string_view keyFingerprint{};
    // Names of environment entries whose values are secret: sent to the agent, but recorded
    // by name only.
    const std::set<std::string>* secretEnv = nullptr;
    // The run this batch belongs to: every batch of one fan-out names the same one, so that the
    // record keeps the fan-out as one item. Empty: the batch is a run of its own.
    std::string_view run{};
    // agent -> where it runs; an agent not here is recorded without host and user.
    const std::map<std::string, AgentSeat>* seats = nullptr;
  };
  // Commands signed and about to be published, all committed in one transaction before this
  // returns (with whatever else was waiting to be), so that a process killed right after the
  // publish still leaves each of them in the record. Whether a command was bound to the agent's
  // run is recorded from its Session. This default, for recorders that keep nothing durable,
  // hands each to sent.
  virtual base::Status sentBatch(std::span<const proto::Command> batch, const Sending& how) {
    base::Status first;
    for (const proto::Command& c : batch) {
      if (base::Status s = sent(c, how.keyFingerprint); !s && first) first = s;
    }
    return first;
  }

  // A result of a command that was sent, as it arrives: output chunks (each once, repeats
  // already dropped) and the final one. agent is the agent the command went to.
  virtual base::Status result(std::string_view agent, const proto::Result& r) = 0;

  // No final result came within the wait for the command with this id.
  virtual base::Status noAnswer(std::string_view agent, std::string_view id) = 0;

  // Makes everything recorded so far durable; called when a run ends.
  virtual base::Status flush() = 0;
};

// An agent run seen online on a session code's account: its "session" value (or, from an agent
// that sends none, its host and process id), host and user as its status named them, and the
// time of that status.
struct CodeUse {
  std::string session;
  std::string host;
  std::string user;
  std::int64_t since = 0;  // Unix seconds; 0: no use
  bool operator==(const CodeUse&) const = default;
};

// A session code's broker account made on the broker, and when it is to be deleted.
struct CodeAccount {
  std::string account;   // "s-..." as proto::CodeAccount makes it
  std::int64_t created;  // Unix seconds
  std::int64_t expires;  // Unix seconds
  std::string note = {};  // for whom it was made, as the operator typed it (not rendered)
  CodeUse first = {};     // the agent run that used it first
  CodeUse second = {};    // another agent run on the same account while it was in use
};

// The session code accounts this operator made, kept so that they can be listed and swept.
class CodeBook {
 public:
  virtual ~CodeBook() = default;
  virtual base::Status remember(const CodeAccount& code) = 0;
  virtual base::Result<std::vector<CodeAccount>> codes() = 0;
  virtual base::Status forget(std::string_view account) = 0;
  // Records the first (second false) or the second agent run seen on the account; an account
  // not in the book is left alone.
  virtual base::Status used(std::string_view account, const CodeUse& use, bool second) = 0;
};

}  // namespace control
