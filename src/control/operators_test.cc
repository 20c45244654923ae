#include "control/operators.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace control {
namespace {

Operator make(Role role, std::vector<std::string> agents = {}) {
  Operator op;
  op.name = "anna";
  op.displayName = "Anna Beispiel";
  op.role = role;
  op.agents = std::move(agents);
  return op;
}

TEST(Operators, RoleCheck) {
  const Operator viewer = make(Role::kViewer);
  const Operator everywhere = make(Role::kOperator);
  const Operator scoped = make(Role::kOperator, {"buero-*", "kasse"});
  const Operator admin = make(Role::kAdmin, {"nothing-matches-*"});
  const struct {
    const char* who;
    const Operator& op;
    Action action;
    std::string agent;
    bool allowed;
  } cases[] = {
      {"viewer", viewer, Action::kView, "", true},
      {"viewer", viewer, Action::kView, "buero-1", true},
      {"viewer", viewer, Action::kRun, "buero-1", false},
      {"viewer", viewer, Action::kStop, "buero-1", false},
      {"viewer", viewer, Action::kInput, "buero-1", false},
      {"viewer", viewer, Action::kFiles, "buero-1", false},
      {"viewer", viewer, Action::kMakeCode, "", false},
      {"viewer", viewer, Action::kManageOperators, "", false},

      {"operator without patterns", everywhere, Action::kRun, "anything", true},
      {"operator without patterns", everywhere, Action::kFiles, "anything", true},
      {"operator without patterns", everywhere, Action::kMakeCode, "", true},
      {"operator without patterns", everywhere, Action::kRun, "", false},  // no agent named
      {"operator without patterns", everywhere, Action::kManageOperators, "", false},
      {"operator without patterns", everywhere, Action::kManageCodes, "", false},
      {"operator without patterns", everywhere, Action::kManageBroker, "", false},

      {"scoped operator", scoped, Action::kView, "lager-1", true},
      {"scoped operator", scoped, Action::kRun, "buero-1", true},
      {"scoped operator", scoped, Action::kStop, "buero-12", true},
      {"scoped operator", scoped, Action::kInput, "kasse", true},
      {"scoped operator", scoped, Action::kFiles, "kasse", true},
      {"scoped operator", scoped, Action::kRun, "lager-1", false},
      {"scoped operator", scoped, Action::kRun, "kasse-2", false},  // a name, not a prefix
      {"scoped operator", scoped, Action::kRun, "xbuero-1", false},
      {"scoped operator", scoped, Action::kMakeCode, "buero-3", true},
      {"scoped operator", scoped, Action::kMakeCode, "lager-1", false},
      {"scoped operator", scoped, Action::kMakeCode, "", false},

      {"admin", admin, Action::kRun, "lager-1", true},  // patterns do not narrow an admin
      {"admin", admin, Action::kMakeCode, "", true},
      {"admin", admin, Action::kManageOperators, "", true},
      {"admin", admin, Action::kManageCodes, "", true},
      {"admin", admin, Action::kManageBroker, "", true},
      {"admin", admin, Action::kStop, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may(c.op, c.action, c.agent), c.allowed)
        << c.who << ", action " << static_cast<int>(c.action) << ", agent " << c.agent;
  }
}

TEST(Operators, RoleNamesAndValidNames) {
  for (Role r : {Role::kViewer, Role::kOperator, Role::kAdmin}) EXPECT_EQ(parseRole(roleName(r)), r);
  EXPECT_FALSE(parseRole("Admin"));
  EXPECT_FALSE(parseRole(""));

  const struct {
    std::string name;
    bool ok;
  } names[] = {
      {"anna", true}, {"a", true}, {"anna.b_2-x", true}, {"7", true}, {std::string(64, 'a'), true},
      {"", false}, {std::string(65, 'a'), false}, {"Anna", false}, {".anna", false},
      {"-anna", false}, {"an na", false}, {"anna/x", false}, {"änna", false},
  };
  for (const auto& c : names) EXPECT_EQ(validOperatorName(c.name).ok(), c.ok) << c.name;

  const struct {
    std::string name;
    bool ok;
  } display[] = {
      {"Anna Beispiel", true}, {"Jörg Müller-Lüdenscheidt", true}, {"李小龍", true},
      {std::string(100, 'a'), true},
      {"", false}, {"   ", false}, {std::string(101, 'a'), false},
      {"Anna\nBeispiel", false}, {"Anna\x1b[31m", false}, {"Anna\tB", false},
      {"Anna \u202eleipsieB", false},  // a right-to-left override would turn what follows
      {"Anna \xff", false},            // not UTF-8
  };
  for (const auto& c : display) EXPECT_EQ(validDisplayName(c.name).ok(), c.ok) << c.name;
}

class FakeClock {
 public:
  LoginLimiter::Clock::time_point now() const { return t_; }
  void advance(std::chrono::milliseconds d) { t_ += d; }

 private:
  LoginLimiter::Clock::time_point t_{std::chrono::hours(1000)};
};

// One step of a limiter's day: a failed login, a successful one, time passing, or a check of
// what locked() says.
struct Step {
  enum Kind { kFail, kSuccess, kWait, kCheck } kind;
  std::string name, address;
  std::int64_t waitMs = 0;
  std::optional<int> left = std::nullopt;  // for kCheck: seconds left, nullopt: not locked
};
Step fail(std::string n, std::string a) { return {Step::kFail, std::move(n), std::move(a)}; }
Step success(std::string n) { return {Step::kSuccess, std::move(n), ""}; }
Step wait(std::int64_t ms) { return {Step::kWait, "", "", ms}; }
Step check(std::string n, std::string a, std::optional<int> left) {
  return {Step::kCheck, std::move(n), std::move(a), 0, left};
}

void play(LoginLimiter& limiter, FakeClock& clock, const std::vector<Step>& steps,
          const std::string& what) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    switch (st.kind) {
      case Step::kFail: limiter.failed(st.name, st.address); break;
      case Step::kSuccess: limiter.succeeded(st.name); break;
      case Step::kWait: clock.advance(std::chrono::milliseconds(st.waitMs)); break;
      case Step::kCheck: {
        const auto left = limiter.locked(st.name, st.address);
        const std::optional<int> got =
            left ? std::optional<int>(static_cast<int>(left->count())) : std::nullopt;
        EXPECT_EQ(got, st.left) << what << ", step " << i;
        break;
      }
    }
  }
}

TEST(LoginLimiter, LocksNamesAndAddressesForTheirTime) {
  LoginLimiter::Policy policy;
  policy.maxPerName = 3;
  policy.maxPerAddress = 5;
  policy.window = std::chrono::seconds(60);
  policy.lockout = std::chrono::seconds(300);
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"two failures are not yet a lock-out",
       {fail("anna", "a"), fail("anna", "a"), check("anna", "a", std::nullopt)}},
      {"the third locks the name, from every address",
       {fail("anna", "a1"), fail("anna", "a2"), fail("anna", "a3"), check("anna", "a3", 300),
        check("anna", "a9", 300), check("bert", "a1", std::nullopt)}},
      {"the time left counts down and ends",
       {fail("anna", "a"), fail("anna", "a"), fail("anna", "a"), wait(100'000),
        check("anna", "a", 200), wait(199'000), check("anna", "a", 1), wait(1'000),
        check("anna", "a", std::nullopt)}},
      {"part of a second left is shown as a whole one",
       {fail("anna", "a"), fail("anna", "a"), fail("anna", "a"), wait(299'500),
        check("anna", "a", 1)}},
      {"failures older than the window are forgotten",
       {fail("anna", "a"), fail("anna", "a"), wait(60'000), fail("anna", "a"),
        check("anna", "a", std::nullopt), fail("anna", "a"), check("anna", "a", std::nullopt),
        fail("anna", "a"), check("anna", "a", 300)}},
      {"after a lock-out the count starts anew",
       {fail("anna", "a"), fail("anna", "a"), fail("anna", "a"), wait(300'000),
        check("anna", "a", std::nullopt), fail("anna", "a"), check("anna", "a", std::nullopt)}},
      {"failures while locked do not lengthen the lock-out",
       {fail("anna", "a"), fail("anna", "a"), fail("anna", "a"), wait(200'000),
        fail("anna", "a"), check("anna", "a", 100)}},
      {"a success clears the name's count",
       {fail("anna", "a"), fail("anna", "a"), success("anna"), fail("anna", "a"),
        fail("anna", "a"), check("anna", "a", std::nullopt)}},
      {"a success does not end a lock-out",
       {fail("anna", "a"), fail("anna", "a"), fail("anna", "a"), success("anna"),
        check("anna", "a", 300)}},
      {"one address guessing at many names is locked, for every name",
       {fail("n1", "evil"), fail("n2", "evil"), fail("n3", "evil"), fail("n4", "evil"),
        check("n5", "evil", std::nullopt), fail("n5", "evil"), check("n6", "evil", 300),
        check("n6", "good", std::nullopt)}},
      {"a success does not clear the address's count",
       {fail("n1", "evil"), fail("n2", "evil"), fail("n3", "evil"), fail("n4", "evil"),
        success("n4"), fail("n5", "evil"), check("n6", "evil", 300)}},
      {"the longer of two lock-outs is shown",
       {fail("n1", "evil"), fail("n2", "evil"), fail("n3", "evil"), fail("n4", "evil"),
        fail("anna", "x"), fail("anna", "x"), fail("anna", "x"), wait(50'000),
        fail("n5", "evil"), check("anna", "evil", 300), check("anna", "x", 250)}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    LoginLimiter limiter(policy, [&] { return clock.now(); });
    play(limiter, clock, c.steps, c.what);
  }
}

TEST(LoginLimiter, AFloodOfNamesKeepsTheLockOuts) {
  LoginLimiter::Policy policy;
  policy.maxPerName = 2;
  policy.maxPerAddress = 1'000'000;
  policy.window = std::chrono::seconds(10);
  policy.lockout = std::chrono::seconds(10);
  policy.maxEntries = 4;
  FakeClock clock;
  LoginLimiter limiter(policy, [&] { return clock.now(); });
  std::vector<Step> steps = {fail("locked", "a"), fail("locked", "a"), fail("half", "a")};
  for (int i = 0; i < 50; ++i) steps.push_back(fail("n" + std::to_string(i), "a"));
  steps.push_back(check("locked", "a", 10));
  // The last name's count is kept; the early one of a single failure was let go in the flood.
  steps.push_back(fail("n49", "a"));
  steps.push_back(check("n49", "a", 10));
  steps.push_back(fail("half", "a"));
  steps.push_back(check("half", "a", std::nullopt));
  play(limiter, clock, steps, "flood");
}

TEST(LoginLimiter, CountsEveryFailureFromManyThreads) {
  LoginLimiter::Policy policy;
  policy.maxPerName = 400;  // 4 threads x 100 failures reach it only if none is lost
  policy.maxPerAddress = 1'000'000;
  LoginLimiter limiter(policy);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&limiter, t] {
      for (int i = 0; i < 100; ++i) {
        limiter.failed("anna", "a" + std::to_string(t));
        limiter.failed("other" + std::to_string(i), "b");  // other names come and go meanwhile
        (void)limiter.locked("anna", "a");
        limiter.succeeded("other" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(limiter.locked("anna", "z"));
}

TEST(LoginLimiter, LockoutText) {
  EXPECT_EQ(lockoutText(std::chrono::seconds(42)), "too many failed logins; try again in 42 s");
  EXPECT_EQ(lockoutText(std::chrono::seconds(900)), "too many failed logins; try again in 15 min");
  EXPECT_EQ(lockoutText(std::chrono::seconds(250)),
            "too many failed logins; try again in 4 min 10 s");
}

}  // namespace
}  // namespace control
