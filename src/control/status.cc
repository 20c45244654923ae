#include "control/status.h"

#include <cstddef>

#include "base/format.h"
#include "base/render.h"

namespace control {

std::optional<std::string> agentOfStatusTopic(std::string_view prefix, std::string_view topic) {
  if (auto agent = proto::AgentOfTopic(prefix, topic, "status")) return std::string(*agent);
  return std::nullopt;
}

std::string droppedMessageText(std::string_view prefix, std::string_view topic,
                               std::size_t bytes) {
  std::string from = "topic " + base::zeigeWort(topic);
  for (const char* kind : {"status", "res", "cmd"}) {
    if (auto agent = proto::AgentOfTopic(prefix, topic, kind)) {
      from = base::zeigeWort(*agent);
      break;
    }
  }
  return base::format("message of %d bytes from %s dropped", bytes, from);
}

std::string DroppedMessages::add(std::string_view prefix, std::string_view topic,
                                 std::size_t bytes) {
  for (const char* kind : {"status", "res", "cmd"}) {
    if (auto agent = proto::AgentOfTopic(prefix, topic, kind)) {
      std::lock_guard lock(mu_);
      ++byAgent_[std::string(*agent)];
      break;
    }
  }
  return droppedMessageText(prefix, topic, bytes);
}

std::string DroppedMessages::noteFor(const std::string& agent) const {
  std::lock_guard lock(mu_);
  const auto it = byAgent_.find(agent);
  if (it == byAgent_.end()) return {};
  return base::format("%d %s too large to take from it %s dropped", it->second,
                      it->second == 1 ? "message" : "messages", it->second == 1 ? "was" : "were");
}

base::Result<AgentStatus> readAgentStatus(std::string_view prefix, std::string_view topic,
                                          std::string_view payload) {
  std::optional<std::string> agent = agentOfStatusTopic(prefix, topic);
  if (!agent) return base::Error("not an agent's status topic: " + base::zeigeWort(topic));
  auto s = proto::ReadStatus(payload);
  if (!s) {
    return base::Error(
        base::format("unreadable status of %s: %s", *agent, base::zeigeZeile(s.error().text())));
  }
  if (!s->Agent.empty() && s->Agent != *agent) {
    return base::Error(base::format("the status on %s names another agent: %s",
                                    base::zeigeWort(topic),
                                    base::zeigeWortCut(s->Agent, kShownFieldBytes)));
  }
  return AgentStatus{std::move(*agent), std::move(*s)};
}

std::string sessionToBind(const proto::Status& s) {
  return s.State == "online" ? s.Session : std::string();
}

namespace {

// text and blanks up to width bytes, and one blank more to separate the next column.
void column(std::string& out, const std::string& text, std::size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += ' ';
}

std::string row(const std::string& agent, const std::string& state, const std::string& host,
                const std::string& version, const std::string& since) {
  std::string out;
  column(out, agent, 24);
  column(out, state, 8);
  column(out, host, 24);
  column(out, version, 10);
  out += since;
  out += '\n';
  return out;
}

// An empty field shows as "-"; a field holding only "-" then shows quoted, so the two differ.
std::string field(const std::string& text) {
  if (text.empty()) return "-";
  if (text == "-") return "\"-\"";
  return base::zeigeWortCut(text, kShownFieldBytes);
}

}  // namespace

std::string statusHeading() {
  return row("AGENT", "STATE", "HOST", "VERSION", "SINCE");
}

std::string statusRow(const AgentStatus& s, const std::string& since) {
  return row(base::zeigeWort(s.agent), field(s.status.State), field(s.status.Host),
             field(s.status.Version), since);
}

}  // namespace control
