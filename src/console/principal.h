// Who sends a page's requests in the team console, and the one check of each request against
// their role, made by the hub for every message of a page before it acts on it.
#pragma once

#include <string>
#include <vector>

#include "control/operators.h"

namespace console {

struct PageRequest;

// The operator logged in on a page: no secrets, only what the checks and the record need.
struct Principal {
  std::string name;         // the login
  std::string displayName;  // shown to the person at the PC with every command
  control::Role role = control::Role::kViewer;
  std::vector<std::string> agents;  // patterns; none: every agent
};

// Empty when p may make this request, else the text the page is told. Request types this does
// not know are refused to all but admins, so that a new one is open to no one by mistake.
std::string refusal(const Principal& p, const PageRequest& req);

}  // namespace console
