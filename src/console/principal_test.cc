#include "console/principal.h"

#include <gtest/gtest.h>

#include "console/json.h"

namespace console {
namespace {

using control::Role;

PageRequest req(std::string t, std::vector<std::string> agents = {}, std::string agent = {}) {
  PageRequest r;
  r.t = std::move(t);
  r.agents = std::move(agents);
  r.agent = std::move(agent);
  return r;
}

TEST(Refusal, EachRoleAndPattern) {
  const Principal admin{"anna", "Anna", Role::kAdmin, {"buero-*"}};
  const Principal op{"bert", "Bert", Role::kOperator, {"buero-*", "kasse"}};
  const Principal opAll{"carl", "Carl", Role::kOperator, {}};
  const Principal viewer{"vera", "Vera", Role::kViewer, {}};
  struct Case {
    const Principal* who;
    PageRequest r;
    bool allowed;
  };
  const Case cases[] = {
      {&viewer, req("show", {}, "buero-1"), true},
      {&viewer, req("run", {"buero-1"}), false},
      {&viewer, req("code"), false},
      {&viewer, req("stop", {}, "buero-1"), false},
      {&op, req("run", {"buero-1", "kasse"}), true},
      // One agent outside the patterns refuses the whole run.
      {&op, req("run", {"buero-1", "kasse-2"}), false},
      {&op, req("run", {}), false},
      {&op, req("input", {}, "buero-7"), true},
      {&op, req("put", {}, "lager-1"), false},
      // With patterns, a code only for a named agent that matches (one for no name admits any).
      {&op, req("code", {}, "buero-2"), true},
      {&op, req("code"), false},
      {&opAll, req("code"), true},
      {&opAll, req("run", {"anything"}), true},
      {&op, req("revoke"), false},
      {&admin, req("revoke"), true},
      // Admins act on every agent whatever their patterns.
      {&admin, req("run", {"lager-1"}), true},
      // A request type the table does not know: admins only.
      {&opAll, req("frobnicate"), false},
      {&admin, req("frobnicate"), true},
  };
  for (const Case& c : cases) {
    const std::string why = refusal(*c.who, c.r);
    EXPECT_EQ(why.empty(), c.allowed) << c.who->name << " " << c.r.t << ": " << why;
  }
  EXPECT_EQ(refusal(op, req("run", {"buero-1", "kasse-2"})),
            "bert (operator) may not run commands on kasse-2");
}

}  // namespace
}  // namespace console
