#include "console/principal.h"

#include <string_view>

#include "base/render.h"
#include "console/json.h"

namespace console {
namespace {

using control::Action;

struct Kind {
  std::string_view t;
  Action action;
  bool agentBound;
};

// Every request type of the page and what it asks to do.
constexpr Kind kKinds[] = {
    {"show", Action::kView, false},      {"run", Action::kRun, true},
    {"stop", Action::kStop, true},       {"input", Action::kInput, true},
    {"put", Action::kFiles, true},       {"get", Action::kFiles, true},
    {"code", Action::kMakeCode, false},  {"revoke", Action::kManageCodes, false},
    {"shell", Action::kRun, true},       {"snippets", Action::kView, false},
    {"export", Action::kView, false},    {"timeline", Action::kView, false},
};

std::string_view verb(Action a) {
  switch (a) {
    case Action::kView: return "see";
    case Action::kRun: return "run commands";
    case Action::kStop: return "stop commands";
    case Action::kInput: return "type into commands";
    case Action::kFiles: return "move files";
    case Action::kMakeCode: return "make session codes";
    case Action::kManageOperators: return "manage operators";
    case Action::kManageCodes: return "revoke session codes";
    case Action::kManageBroker: return "manage broker accounts";
  }
  return "do that";
}

}  // namespace

std::string refusal(const Principal& p, const PageRequest& req) {
  control::Operator op;
  op.name = p.name;
  op.role = p.role;
  op.agents = p.agents;
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (k.t == req.t) kind = &k;
  }
  const std::string who = base::zeigeWort(p.name) + " (" + std::string(control::roleName(p.role)) + ")";
  if (kind == nullptr) {
    if (p.role == control::Role::kAdmin) return {};
    return who + " may not make the request " + base::zeigeWort(req.t);
  }
  if (kind->action == Action::kMakeCode) {
    // A code for a named agent when the request names one; may() asks for a name of a pattern.
    if (control::may(op, kind->action, req.agent)) return {};
    return who + " may not " + std::string(verb(kind->action)) +
           (req.agent.empty() ? std::string() : " for " + base::zeigeWort(req.agent));
  }
  if (!kind->agentBound) {
    if (control::may(op, kind->action)) return {};
    return who + " may not " + std::string(verb(kind->action));
  }
  std::vector<std::string> agents = req.agents;
  if (!req.agent.empty()) agents.push_back(req.agent);
  if (agents.empty() && !control::may(op, kind->action, "")) {
    return who + " may not " + std::string(verb(kind->action));
  }
  for (const std::string& a : agents) {
    if (!control::may(op, kind->action, a)) {
      return who + " may not " + std::string(verb(kind->action)) + " on " + base::zeigeWort(a);
    }
  }
  return {};
}

}  // namespace console
