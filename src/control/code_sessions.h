// A session code ends with its session. Its account's status topic tells what the code is
// doing: an "online" status is an agent run that uses it (the first one is linked to the code),
// an "online" status of another run while it is in use is a second agent on the same code (the
// broker admits it: the account's password is the code, and every change of a mosquitto
// account disconnects the agents already on it), and an "offline" status after a use (the
// agent's own or its last will) is the session's end, after which the account is deleted and
// its retained status cleared, so that no code stays open and no ghost stays "online".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "control/record.h"
#include "mqtt/client.h"
#include "proto/proto.h"

namespace control {

// The agent run a status stands for: its "session" value; an agent that sends none, by its
// host and process id.
std::string runOf(const proto::Status& s);
CodeUse useOf(const proto::Status& s);

// A status older than its code by more than this was left on the topic by an earlier account
// of the same name (a clock this far off is not trusted either way).
inline constexpr std::int64_t kCodeClockSkew = 300;

enum class CodeStep {
  kNone,       // nothing new (a reconnect of the linked run, a stale status)
  kFirstUse,   // the first run on the code: link it
  kSecondUse,  // another run while the code is in use: warn, naming both
  kEnded,      // the session ended: delete the account, clear its status
};
CodeStep codeStep(const CodeAccount& code, const proto::Status& s);

// The warning about a second agent on a code, both hosts named (rendered).
std::string secondAgentWarning(const CodeAccount& code);

// Removes the retained status of an agent's topic: an empty retained message, published with the
// control account (whose role may publish on status topics for exactly this), and, with verify,
// read back on a subscription of its own (so only on a client that has no subscription to that
// topic already). Error: the broker kept the status (the account may not publish there), or it
// did not acknowledge.
base::Status clearStatus(mqtt::Client& client, const std::string& prefix, const std::string& agent,
                         bool verify);

}  // namespace control
