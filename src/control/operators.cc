#include "control/operators.h"

#include <algorithm>

#include "base/format.h"
#include "base/unicode.h"
#include "control/glob.h"

namespace control {

std::string_view roleName(Role r) {
  switch (r) {
    case Role::kViewer:
      return "viewer";
    case Role::kOperator:
      return "operator";
    case Role::kAdmin:
      return "admin";
  }
  return "viewer";
}

std::optional<Role> parseRole(std::string_view name) {
  for (Role r : {Role::kViewer, Role::kOperator, Role::kAdmin}) {
    if (roleName(r) == name) return r;
  }
  return std::nullopt;
}

bool coversAgent(const Operator& op, std::string_view agent) {
  if (op.role == Role::kAdmin || op.agents.empty()) return true;
  return std::any_of(op.agents.begin(), op.agents.end(),
                     [&](const std::string& p) { return globMatch(p, agent); });
}

bool may(const Operator& op, Action action, std::string_view agent) {
  switch (action) {
    case Action::kView:
      return true;
    case Action::kRun:
    case Action::kStop:
    case Action::kInput:
    case Action::kFiles:
      // An agent-bound request without its agent is refused rather than taken as "any".
      return op.role != Role::kViewer && !agent.empty() && coversAgent(op, agent);
    case Action::kMakeCode:
      if (op.role == Role::kViewer) return false;
      if (op.role == Role::kAdmin || op.agents.empty()) return true;
      return !agent.empty() && coversAgent(op, agent);
    case Action::kManageOperators:
    case Action::kManageCodes:
    case Action::kManageBroker:
      return op.role == Role::kAdmin;
  }
  return false;
}

base::Status validOperatorName(std::string_view name) {
  if (name.empty() || name.size() > 64) return base::Error("an operator name has 1 to 64 characters");
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) {
      return base::errorf(
          "operator name %q: lower-case letters, digits, \".\", \"_\" and \"-\", starting with a "
          "letter or digit",
          name);
    }
  }
  return {};
}

base::Status validDisplayName(std::string_view name) {
  if (name.empty() || name.size() > 100) return base::Error("a display name has 1 to 100 bytes");
  bool visible = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto d = base::unicode::decode(name, pos);
    // Printable: letters, marks, digits, punctuation, symbols, the plain space. No control or
    // format characters, which could reorder or hide what the person at the agent reads.
    if (!d.valid || !base::unicode::isPrintable(d.rune)) {
      return base::errorf("display name %q: only printable characters", name);
    }
    if (d.rune != U' ') visible = true;
    pos += d.length;
  }
  if (!visible) return base::Error("a display name is more than spaces");
  return {};
}

LoginLimiter::LoginLimiter(Policy policy, std::function<Clock::time_point()> now)
    : policy_(policy), now_(std::move(now)) {}

std::optional<LoginLimiter::Clock::duration> LoginLimiter::left(
    std::map<std::string, Entry, std::less<>>& table, std::string_view key, Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end() || !it->second.lockedUntil) return std::nullopt;
  if (now >= *it->second.lockedUntil) {
    // Served: the count starts anew.
    table.erase(it);
    return std::nullopt;
  }
  return *it->second.lockedUntil - now;
}

void LoginLimiter::count(std::map<std::string, Entry, std::less<>>& table, std::string_view key,
                         int max, Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) {
    if (table.size() >= policy_.maxEntries) prune(table, now);
    it = table.emplace(std::string(key), Entry{}).first;
  }
  Entry& e = it->second;
  if (e.lockedUntil) return;  // already locked: a failure meanwhile does not lengthen it
  auto& f = e.failures;
  f.erase(f.begin(), std::find_if(f.begin(), f.end(),
                                  [&](Clock::time_point t) { return now - t < policy_.window; }));
  f.push_back(now);
  if (static_cast<int>(f.size()) >= max) {
    e.lockedUntil = now + policy_.lockout;
    f.clear();
  }
}

void LoginLimiter::prune(std::map<std::string, Entry, std::less<>>& table, Clock::time_point now) {
  std::erase_if(table, [&](const auto& kv) {
    const Entry& e = kv.second;
    if (e.lockedUntil) return now >= *e.lockedUntil;
    return e.failures.empty() || now - e.failures.back() >= policy_.window;
  });
  // Still full: a flood within the window. The counts below the limit go, the lock-outs stay
  // (there are at most a limit's fraction of the failures of them).
  if (table.size() >= policy_.maxEntries) {
    std::erase_if(table, [](const auto& kv) { return !kv.second.lockedUntil; });
  }
}

std::optional<std::chrono::seconds> LoginLimiter::locked(std::string_view name,
                                                         std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  const auto a = left(names_, name, now);
  const auto b = left(addresses_, address, now);
  if (!a && !b) return std::nullopt;
  const auto longest = std::max(a.value_or(Clock::duration::zero()),
                                b.value_or(Clock::duration::zero()));
  return std::chrono::ceil<std::chrono::seconds>(longest);
}

void LoginLimiter::failed(std::string_view name, std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  count(names_, name, policy_.maxPerName, now);
  count(addresses_, address, policy_.maxPerAddress, now);
}

void LoginLimiter::succeeded(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = names_.find(name);
  if (it != names_.end() && !it->second.lockedUntil) names_.erase(it);
}

std::string lockoutText(std::chrono::seconds left) {
  const auto s = left.count();
  if (s < 60) return base::format("too many failed logins; try again in %d s", s);
  if (s % 60 == 0) return base::format("too many failed logins; try again in %d min", s / 60);
  return base::format("too many failed logins; try again in %d min %d s", s / 60, s % 60);
}

}  // namespace control
