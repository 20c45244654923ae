// The operators of a team console: who they are, what their role lets them do on which agents,
// and the limit on failed logins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace control {

enum class Role { kViewer, kOperator, kAdmin };

// "viewer", "operator", "admin".
std::string_view roleName(Role r);
std::optional<Role> parseRole(std::string_view name);

struct Operator {
  std::string name;         // the login: see validOperatorName
  std::string displayName;  // shown to the person at the agent's PC with every command
  Role role = Role::kViewer;
  // Agent name patterns (control/glob.h) that an operator acts on; none: every agent.
  std::vector<std::string> agents;
  std::string passwordHash;  // control/password.h; empty: no password set, no login
  // The second factor: the Base32 secret once enrolment began; enabled once a code from the app
  // confirmed it. totpLastStep: the step of the last code accepted (-1: none).
  std::string totpSecret;
  bool totpEnabled = false;
  std::int64_t totpLastStep = -1;
  std::vector<std::string> recoveryHashes;  // control/totp.h, each usable once
  std::int64_t createdMs = 0;
};

// What a request asks to do. The agent-bound ones name the agent they act on.
enum class Action {
  kView,             // agents, runs, the record
  kRun,              // agent-bound
  kStop,             // agent-bound
  kInput,            // agent-bound: typing into a running command
  kFiles,            // agent-bound: sending and fetching files
  kMakeCode,         // a session code, for an agent name when one is given
  kManageOperators,  // add, change, remove operators, reset their second factor
  kManageCodes,      // list and revoke every session code
  kManageBroker,     // broker accounts
};

// The one role check of the console, made by the server for every request:
//  - everyone sees everything;
//  - an operator runs, stops, types, moves files on agents that match one of their patterns
//    (every agent when they have none), and makes codes: with patterns, only for a named agent
//    that matches, since a code for no name lets in an agent of any name;
//  - an admin does all of that on every agent, and manages operators, codes and the broker.
bool may(const Operator& op, Action action, std::string_view agent = {});

// True when op acts on this agent (its patterns match, or it has none). Admins act on all.
bool coversAgent(const Operator& op, std::string_view agent);

// Login names: 1 to 64 of a-z, 0-9, ".", "_", "-", starting with a letter or digit.
base::Status validOperatorName(std::string_view name);
// Display names: 1 to 100 bytes of UTF-8 text with no control characters.
base::Status validDisplayName(std::string_view name);

// Failed logins, counted per operator name (also names no operator has, so the answer does not
// tell them apart) and per client address. After maxPerName failures for a name, or
// maxPerAddress from an address, within window, logins for that name or from that address are
// refused for lockout, counted from the failure that reached the limit. A successful login
// clears its name's count, not the address's (one correct password does not excuse guessing at
// others). Safe to use from several threads.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Policy {
    int maxPerName = 5;
    int maxPerAddress = 20;
    Clock::duration window = std::chrono::minutes(15);
    Clock::duration lockout = std::chrono::minutes(15);
    // More remembered names (or addresses) than this: those whose window and lock-out passed
    // are forgotten, and if that is not enough, every count below the limit (lock-outs stay), so
    // a flood from many addresses cannot grow the tables without bound.
    std::size_t maxEntries = 10000;
  };

  explicit LoginLimiter(Policy policy, std::function<Clock::time_point()> now = Clock::now);

  // Before the password is checked: nullopt to go on, else the time left of the lock-out of the
  // name or the address (the longer one), rounded up to whole seconds.
  std::optional<std::chrono::seconds> locked(std::string_view name, std::string_view address);
  void failed(std::string_view name, std::string_view address);
  void succeeded(std::string_view name);

 private:
  struct Entry {
    std::vector<Clock::time_point> failures;  // within the window, oldest first
    std::optional<Clock::time_point> lockedUntil;
  };
  std::optional<Clock::duration> left(std::map<std::string, Entry, std::less<>>& table,
                                      std::string_view key, Clock::time_point now);
  void count(std::map<std::string, Entry, std::less<>>& table, std::string_view key, int max,
             Clock::time_point now);
  void prune(std::map<std::string, Entry, std::less<>>& table, Clock::time_point now);

  Policy policy_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> names_;
  std::map<std::string, Entry, std::less<>> addresses_;
};

// The text for a refused login: "too many failed logins; try again in 4 min 10 s".
std::string lockoutText(std::chrono::seconds left);

}  // namespace control
