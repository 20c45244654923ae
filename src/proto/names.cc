// Agent names, topic names and session codes.
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/unicode.h"
#include "proto/proto.h"

namespace proto {
namespace {

bool agentIDChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' ||
         r == '-' || r == '_';
}

std::string topic(std::string_view prefix, std::string_view agent, std::string_view leaf) {
  std::string t;
  t.reserve(prefix.size() + agent.size() + leaf.size() + 2);
  t.append(prefix).append("/").append(agent).append("/").append(leaf);
  return t;
}

constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kCodeLength = 12;

}  // namespace

base::Status CheckAgentID(std::string_view id) {
  if (id.empty() || id.size() > 64) {
    return base::Error("agent-name muss 1 bis 64 zeichen lang sein");
  }
  for (std::size_t i = 0; i < id.size();) {
    const base::unicode::Decoded d = base::unicode::decode(id, i);
    if (!agentIDChar(d.rune)) {
      return base::Error(base::format(
          "agent-name %q enthält %q; erlaubt sind a-z, A-Z, 0-9, . - _", id, d.rune));
    }
    i += d.length;
  }
  return {};
}

std::string TopicCmd(std::string_view prefix, std::string_view agent) {
  return topic(prefix, agent, "cmd");
}

std::string TopicRes(std::string_view prefix, std::string_view agent) {
  return topic(prefix, agent, "res");
}

std::string TopicStatus(std::string_view prefix, std::string_view agent) {
  return topic(prefix, agent, "status");
}

std::optional<std::string_view> AgentOfTopic(std::string_view prefix, std::string_view topic,
                                             std::string_view kind) {
  if (topic.size() < prefix.size() + kind.size() + 2 || !topic.starts_with(prefix) ||
      topic[prefix.size()] != '/' || !topic.ends_with(kind) ||
      topic[topic.size() - kind.size() - 1] != '/') {
    return std::nullopt;
  }
  const std::string_view agent =
      topic.substr(prefix.size() + 1, topic.size() - prefix.size() - kind.size() - 2);
  if (!CheckAgentID(agent)) return std::nullopt;
  return agent;
}

base::Result<std::string> NormalizeCode(std::string_view typed) {
  std::string code;
  for (std::size_t i = 0; i < typed.size();) {
    const base::unicode::Decoded d = base::unicode::decode(typed, i);
    i += d.length;
    char32_t r = base::unicode::toUpper(d.rune);
    if (r == '\t' || r == ' ' || r == '-') continue;
    if (r == 'O') r = '0';
    if (r == 'I' || r == 'L') r = '1';
    if (r >= 0x80 || kCodeAlphabet.find(static_cast<char>(r)) == std::string_view::npos) {
      return base::Error(base::format("%q kommt in keinem Code vor", r));
    }
    code += static_cast<char>(r);
  }
  if (code.size() != kCodeLength) {
    return base::Error(
        base::format("ein Code hat %d Zeichen, das waren %d", kCodeLength, code.size()));
  }
  return code;
}

std::string CodeAccount(std::string_view code) {
  std::string account = "s-";
  std::size_t taken = 0;
  for (std::size_t i = 0; i < code.size() && taken < 4; ++taken) {
    const base::unicode::Decoded d = base::unicode::decode(code, i);
    base::unicode::appendUTF8(account, base::unicode::toLower(d.rune));
    i += d.length;
  }
  return account;
}

}  // namespace proto
