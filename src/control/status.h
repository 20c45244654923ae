// Agents' retained statuses as the control side reads them. The broker account of an agent may
// publish on its own topics only, so the topic, not the payload, says whose status it is: a
// payload that names another agent is someone claiming a status that is not theirs. Everything
// shown of a status comes from the agent and is rendered before it reaches a terminal.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proto/proto.h"

namespace control {

// The agent's name from "<prefix>/<name>/status"; nullopt for another topic or for a name that
// no agent can have.
std::optional<std::string> agentOfStatusTopic(std::string_view prefix, std::string_view topic);

struct AgentStatus {
  std::string agent;  // from the topic
  proto::Status status;
};

// The status received on topic. Errors (their texts rendered for a terminal): not a status topic,
// an unreadable payload, a payload that names another agent.
base::Result<AgentStatus> readAgentStatus(std::string_view prefix, std::string_view topic,
                                          std::string_view payload);

// The run of the agent that a command is to be bound to: the status's "session" when the status
// says "online"; empty otherwise (an offline agent, or an older one that sends no session).
std::string sessionToBind(const proto::Status& s);

// What the control side says of a message from the broker too large to take: "message of N bytes
// from AGENT dropped", AGENT from the topic (or the whole topic, rendered, when it is no agent's).
std::string droppedMessageText(std::string_view prefix, std::string_view topic, std::size_t bytes);

// Messages too large to take, counted by the agent whose topic they came on, so that a run can
// say which of its agents lost one ("no answer" alone would misreport it). Safe from several
// threads: the MQTT client's io thread adds, a run reads at its end.
class DroppedMessages {
 public:
  // Counts one; returns droppedMessageText for it.
  std::string add(std::string_view prefix, std::string_view topic, std::size_t bytes);
  // "N messages too large to take from it were dropped", or empty when none came from agent.
  std::string noteFor(const std::string& agent) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> byAgent_;
};

// The most of one status field (host, version, ...) that a terminal or the page shows; the rest
// is cut off with a mark (base::zeigeWortCut).
inline constexpr std::size_t kShownFieldBytes = 256;

// The status table: its heading, and one row per agent with every text rendered; since is the
// status's time as the caller shows it. Each ends with a line feed.
std::string statusHeading();
std::string statusRow(const AgentStatus& s, const std::string& since);

}  // namespace control
