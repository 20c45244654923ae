#include "control/provision.h"

#include "control/code_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace control {
namespace {

// The plugin's bookkeeping as far as provisioning sees it, with the refusals it gives, and
// commands that can be made to fail.
class FakeDynsec : public DynsecApi {
 public:
  struct Client {
    std::string password, role, textname;
  };
  std::map<std::string, Client> clients;
  std::map<std::string, std::vector<DynsecAcl>> roles;
  std::set<std::string> failing;        // commands refused with "Internal error"
  bool loseCreateClientAnswer = false;  // the account is made, but its answer does not come
  std::vector<std::string> log;

  base::Status createRole(const std::string& role, const std::vector<DynsecAcl>& acls) override {
    log.push_back("createRole " + role);
    if (failing.contains("createRole")) return dynsecRefusal("createRole", "Internal error");
    if (roles.contains(role)) return dynsecRefusal("createRole", "Role already exists");
    roles[role] = acls;
    return {};
  }
  base::Status deleteRole(const std::string& role) override {
    log.push_back("deleteRole " + role);
    if (failing.contains("deleteRole")) return dynsecRefusal("deleteRole", "Internal error");
    if (roles.erase(role) == 0) return dynsecRefusal("deleteRole", "Role not found");
    for (auto& [name, c] : clients) {
      if (c.role == role) c.role.clear();
    }
    return {};
  }
  base::Status createClient(const std::string& username, const std::string& password,
                            const std::string& role, const std::string& textname) override {
    log.push_back("createClient " + username);
    if (failing.contains("createClient")) return dynsecRefusal("createClient", "Internal error");
    if (clients.contains(username)) return dynsecRefusal("createClient", "Client already exists");
    if (!roles.contains(role)) return dynsecRefusal("createClient", "Role not found");
    clients[username] = {password, role, textname};
    if (loseCreateClientAnswer) return base::Error("createClient: no answer");
    return {};
  }
  base::Status deleteClient(const std::string& username) override {
    log.push_back("deleteClient " + username);
    if (failing.contains("deleteClient")) return dynsecRefusal("deleteClient", "Internal error");
    if (clients.erase(username) == 0) return dynsecRefusal("deleteClient", "Client not found");
    return {};
  }
  base::Result<std::vector<DynsecAccount>> listClients() override {
    if (failing.contains("listClients")) return dynsecRefusal("listClients", "Internal error");
    std::vector<DynsecAccount> out;
    for (const auto& [name, c] : clients) out.push_back(account(name, c));
    return out;
  }
  base::Result<std::optional<DynsecAccount>> getClient(const std::string& username) override {
    auto it = clients.find(username);
    if (it == clients.end()) return std::optional<DynsecAccount>();
    return std::optional<DynsecAccount>(account(it->first, it->second));
  }

 private:
  static DynsecAccount account(const std::string& name, const Client& c) {
    DynsecAccount a{name, c.textname, {}};
    if (!c.role.empty()) a.roles.push_back(c.role);
    return a;
  }
};

// The code book as the history store keeps it, in memory.
class MemoryCodeBook : public CodeBook {
 public:
  std::map<std::string, CodeAccount> codesByAccount;
  bool failing = false;

  base::Status remember(const CodeAccount& code) override {
    if (failing) return base::Error("disk full");
    codesByAccount[code.account] = code;
    return {};
  }
  base::Result<std::vector<CodeAccount>> codes() override {
    if (failing) return base::Error("disk full");
    std::vector<CodeAccount> out;
    for (const auto& [a, c] : codesByAccount) out.push_back(c);
    return out;
  }
  base::Status forget(std::string_view account) override {
    if (failing) return base::Error("disk full");
    codesByAccount.erase(std::string(account));
    return {};
  }
  base::Status used(std::string_view account, const CodeUse& use, bool second) override {
    auto it = codesByAccount.find(std::string(account));
    if (it != codesByAccount.end()) (second ? it->second.second : it->second.first) = use;
    return {};
  }
};

TEST(AddAgent, TheRoleAllowsTheAgentsOwnTopicsAndRefusesTheRest) {
  FakeDynsec api;
  ASSERT_TRUE(addAgent(api, "tova", "buero-1", "pw"));
  ASSERT_TRUE(api.clients.contains("buero-1"));
  EXPECT_EQ(api.clients["buero-1"].password, "pw");
  EXPECT_EQ(api.clients["buero-1"].role, "tova-agent-buero-1");
  EXPECT_EQ(api.clients["buero-1"].textname, kAgentTextname);
  std::vector<std::string> acls;
  for (const DynsecAcl& a : api.roles["tova-agent-buero-1"]) {
    acls.push_back(a.type + " " + a.topic + (a.allow ? " allow " : " deny ") +
                   std::to_string(a.priority));
  }
  EXPECT_EQ(acls, (std::vector<std::string>{
                      "subscribeLiteral tova/buero-1/cmd allow 1",
                      "publishClientReceive tova/buero-1/cmd allow 1",
                      "publishClientSend tova/buero-1/status allow 1",
                      "publishClientSend tova/buero-1/res allow 1",
                      "subscribePattern # deny 0",
                      "publishClientReceive # deny 0",
                      "publishClientSend # deny 0",
                  }));
  // A name that is no agent name, which a topic level could not hold, makes nothing.
  for (const char* bad : {"", "a/b", "a+", "#", "x y"}) {
    EXPECT_FALSE(addAgent(api, "tova", bad, "pw")) << bad;
  }
  EXPECT_EQ(api.clients.size(), 1u);
  EXPECT_EQ(api.roles.size(), 1u);
}

TEST(AddAgent, AFailedStepLeavesNothingHalfMade) {
  const struct {
    const char* what;
    std::function<void(FakeDynsec&)> setUp;
    bool exists;  // the error has kErrDynsecExists as cause
    const char* errorHas;
    std::vector<std::string> roles;  // afterwards
    std::vector<std::string> clients;
  } cases[] = {
      {"the role name is taken",
       [](FakeDynsec& f) {
         f.roles["tova-agent-pc"] = {{"publishClientSend", "other", true, 0}};
       },
       true,
       "Role already exists",
       {"tova-agent-pc"},
       {}},
      {"the account name is taken",
       [](FakeDynsec& f) {
         f.clients["pc"] = {"old", "", ""};
       },
       true,
       "Client already exists (role tova-agent-pc deleted again)",
       {},
       {"pc"}},
      {"the broker refuses the account",
       [](FakeDynsec& f) { f.failing.insert("createClient"); },
       false,
       "Internal error",
       {},
       {}},
      {"the account was made but its answer was lost",
       [](FakeDynsec& f) { f.loseCreateClientAnswer = true; },
       false,
       "no answer",
       {},
       {}},
      {"the role cannot be deleted again",
       [](FakeDynsec& f) {
         f.failing.insert("createClient");
         f.failing.insert("deleteRole");
       },
       false,
       "delete role tova-agent-pc and account pc by hand",
       {"tova-agent-pc"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDynsec api;
    c.setUp(api);
    const auto before = api.roles;
    base::Status s = addAgent(api, "tova", "pc", "pw");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.errorHas), std::string::npos) << s.error().text();
    EXPECT_EQ(base::is(s.error(), kErrDynsecExists), c.exists);
    std::vector<std::string> roles, clients;
    for (const auto& [name, r] : api.roles) roles.push_back(name);
    for (const auto& [name, cl] : api.clients) clients.push_back(name);
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(clients, c.clients);
    if (c.exists) {
      // What was there before stays as it was.
      if (before.contains("tova-agent-pc")) {
        EXPECT_EQ(api.roles["tova-agent-pc"].size(), 1u);
      }
      if (api.clients.contains("pc")) {
        EXPECT_EQ(api.clients["pc"].password, "old");
      }
    }
  }
}

TEST(RemoveAgent, DeletesAccountThenRole) {
  FakeDynsec api;
  ASSERT_TRUE(addAgent(api, "tova", "pc", "pw"));
  api.log.clear();
  EXPECT_TRUE(removeAgent(api, "pc"));
  EXPECT_EQ(api.log, (std::vector<std::string>{"deleteClient pc", "deleteRole tova-agent-pc"}));
  EXPECT_TRUE(api.clients.empty());
  EXPECT_TRUE(api.roles.empty());
  base::Status again = removeAgent(api, "pc");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), kErrDynsecNotFound));
  // A half-made leftover (a role without its account) is cleaned up too.
  api.roles["tova-agent-pc"] = {};
  EXPECT_TRUE(removeAgent(api, "pc"));
  EXPECT_TRUE(api.roles.empty());
}

TEST(RemoveAgent, DeletesOnlyAccountsMadeForAnAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> roles;  // the account "x" holds these
    const char* why;                 // part of the refusal; empty: deleted
  };
  const std::vector<Case> cases = {
      {"made by tova-ctl", {"tova-agent-x"}, ""},
      {"the administrator", {"admin"}, "its roles: admin"},
      {"no role at all", {}, "it holds no role"},
      {"another agent's role", {"tova-agent-y"}, "its roles: tova-agent-y"},
      {"our role and more", {"tova-agent-x", "admin"}, "it holds other roles too: tova-agent-x, admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake that keeps one role per account: several are given through the listing hook.
    struct Api : FakeDynsec {
      std::vector<std::string> held;
      base::Result<std::optional<DynsecAccount>> getClient(const std::string& u) override {
        if (!clients.contains(u)) return std::optional<DynsecAccount>();
        return std::optional<DynsecAccount>(DynsecAccount{u, "", held});
      }
    } api;
    api.held = c.roles;
    api.clients["x"] = {"pw", c.roles.empty() ? "" : c.roles.front(), ""};
    api.roles["tova-agent-x"] = {};
    api.roles["admin"] = {};
    base::Status s = removeAgent(api, "x");
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(s) << s.error().text();
      EXPECT_FALSE(api.clients.contains("x"));
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::is(s.error(), kErrNotOurs));
    EXPECT_NE(s.error().text().find("x is left alone"), std::string::npos) << s.error().text();
    EXPECT_NE(s.error().text().find(c.why), std::string::npos) << s.error().text();
    EXPECT_TRUE(api.clients.contains("x"));
    EXPECT_TRUE(api.roles.contains("tova-agent-x"));
    EXPECT_TRUE(api.log.empty()) << api.log.front();
  }
  // A code is revoked only when its account is one: the book keeps it, the broker too.
  FakeDynsec api;
  MemoryCodeBook book;
  api.clients["s-adm1"] = {"pw", "admin", ""};
  ASSERT_TRUE(book.remember({"s-adm1", 0, 100}));
  base::Status s = revokeCode(api, book, "s-adm1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::is(s.error(), kErrNotOurs));
  EXPECT_TRUE(api.clients.contains("s-adm1"));
}

TEST(ProvisionCode, ATakenAccountGivesANewCode) {
  FakeDynsec api;
  MemoryCodeBook book;
  api.clients["s-aaaa"] = {"someone else's", "", ""};
  std::vector<std::string> codes = {"AAAA11112222", "BBBB33334444"};
  std::size_t next = 0;
  auto made = provisionCode(api, book, "tova", 1000, 7200, [&] { return codes.at(next++); });
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->code, "BBBB33334444");
  EXPECT_EQ(made->account, "s-bbbb");
  EXPECT_EQ(made->expires, 8200);
  EXPECT_EQ(api.clients["s-bbbb"].password, "BBBB33334444");
  EXPECT_EQ(api.clients["s-bbbb"].textname, kCodeTextname);
  EXPECT_EQ(api.clients["s-aaaa"].password, "someone else's");
  ASSERT_TRUE(book.codesByAccount.contains("s-bbbb"));
  EXPECT_EQ(book.codesByAccount["s-bbbb"].created, 1000);
  EXPECT_EQ(book.codesByAccount["s-bbbb"].expires, 8200);
  EXPECT_FALSE(book.codesByAccount.contains("s-aaaa"));

  // Always taken: it gives up rather than loop.
  auto never =
      provisionCode(api, book, "tova", 1000, 60, [] { return std::string("AAAA11112222"); });
  EXPECT_FALSE(never);
}

TEST(ProvisionCode, AnAccountThatTheBookCannotKeepIsDeletedAgain) {
  FakeDynsec api;
  MemoryCodeBook book;
  book.failing = true;
  auto made =
      provisionCode(api, book, "tova", 1000, 60, [] { return std::string("CCCC55556666"); });
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find("disk full"), std::string::npos) << made.error().text();
  EXPECT_TRUE(api.clients.empty());
  EXPECT_TRUE(api.roles.empty());
  // Another refusal by the broker is reported as it is, not retried.
  book.failing = false;
  api.failing.insert("createRole");
  auto refused =
      provisionCode(api, book, "tova", 1000, 60, [] { return std::string("CCCC55556666"); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Internal error"), std::string::npos);
  EXPECT_EQ(std::count(api.log.begin(), api.log.end(), "createRole tova-agent-s-cccc"), 2);
}

TEST(SweepCodes, DeletesWhatExpiredAndKeepsTheRest) {
  FakeDynsec api;
  MemoryCodeBook book;
  for (const char* a : {"s-aaaa", "s-bbbb", "s-cccc"}) ASSERT_TRUE(addAgent(api, "tova", a, "pw"));
  ASSERT_TRUE(addAgent(api, "tova", "buero-1", "pw"));
  ASSERT_TRUE(book.remember({"s-aaaa", 0, 100}));  // expired
  ASSERT_TRUE(book.remember({"s-bbbb", 0, 200}));  // expires right now
  ASSERT_TRUE(book.remember({"s-cccc", 0, 300}));  // still open
  ASSERT_TRUE(book.remember({"s-dddd", 0, 50}));   // gone from the broker already

  SweepReport r = sweepCodes(api, book, 200);
  EXPECT_TRUE(r.errors.empty());
  std::sort(r.deleted.begin(), r.deleted.end());
  EXPECT_EQ(r.deleted, (std::vector<std::string>{"s-aaaa", "s-bbbb", "s-dddd"}));
  EXPECT_FALSE(api.clients.contains("s-aaaa"));
  EXPECT_FALSE(api.roles.contains("tova-agent-s-bbbb"));
  EXPECT_TRUE(api.clients.contains("s-cccc"));
  EXPECT_TRUE(api.clients.contains("buero-1"));
  EXPECT_EQ(book.codesByAccount.size(), 1u);

  // An account the broker will not delete stays in the book, for the next sweep.
  api.failing.insert("deleteClient");
  r = sweepCodes(api, book, 1000);
  EXPECT_TRUE(r.deleted.empty());
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].text().find("s-cccc"), std::string::npos);
  EXPECT_TRUE(book.codesByAccount.contains("s-cccc"));
}

TEST(RevokeCode, DeletesAndForgets) {
  FakeDynsec api;
  MemoryCodeBook book;
  ASSERT_TRUE(addAgent(api, "tova", "s-aaaa", "pw", kCodeTextname));
  ASSERT_TRUE(book.remember({"s-aaaa", 0, 100}));
  EXPECT_TRUE(revokeCode(api, book, "s-aaaa"));
  EXPECT_TRUE(api.clients.empty());
  EXPECT_TRUE(book.codesByAccount.empty());
  // Unknown on the broker: an error, and the book forgets it all the same.
  ASSERT_TRUE(book.remember({"s-bbbb", 0, 100}));
  EXPECT_FALSE(revokeCode(api, book, "s-bbbb"));
  EXPECT_TRUE(book.codesByAccount.empty());
}

// Revoking clears the account's status after deleting it; a status that stays keeps the code in
// the book, so that a later revoke or sweep clears it.
TEST(RevokeCode, ClearsTheStatusAndKeepsWhatCouldNotBeCleared) {
  FakeDynsec api;
  MemoryCodeBook book;
  ASSERT_TRUE(addAgent(api, "tova", "s-aaaa", "pw", kCodeTextname));
  ASSERT_TRUE(book.remember({"s-aaaa", 0, 100}));
  std::vector<std::string> cleared;
  bool refuse = true;
  const StatusClearer clear = [&](const std::string& account) -> base::Status {
    if (refuse) return base::Error("the retained status of " + account + " stays");
    cleared.push_back(account);
    return {};
  };
  const base::Status first = revokeCode(api, book, "s-aaaa", clear);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().text().find("the account was deleted, but the retained status"),
            std::string::npos)
      << first.error().text();
  EXPECT_TRUE(api.clients.empty());
  EXPECT_EQ(book.codesByAccount.size(), 1u);
  refuse = false;
  const SweepReport r = sweepCodes(api, book, 1000, {}, clear);
  EXPECT_EQ(r.deleted, std::vector<std::string>{"s-aaaa"});
  EXPECT_EQ(cleared, std::vector<std::string>{"s-aaaa"});
  EXPECT_TRUE(book.codesByAccount.empty());
}

// What a status on a code's account means: by its state, its run, and its age against the code.
TEST(CodeStep, ByStateRunAndAge) {
  CodeAccount fresh{"s-aaaa", 1000, 9000};
  CodeAccount used = fresh;
  used.first = {"run-1", "PC-1", "maria", 1100};
  CodeAccount twice = used;
  twice.second = {"run-2", "PC-2", "otto", 1200};
  auto status = [](const char* state, const char* session, std::int64_t ts) {
    proto::Status s;
    s.Agent = "s-aaaa";
    s.State = state;
    s.Session = session;
    s.Host = "PC-9";
    s.Pid = 42;
    s.Ts = ts;
    return s;
  };
  const struct {
    const char* what;
    const CodeAccount& code;
    proto::Status status;
    CodeStep want;
  } cases[] = {
      {"first online", fresh, status("online", "run-1", 1100), CodeStep::kFirstUse},
      {"a reconnect of the linked run", used, status("online", "run-1", 1300), CodeStep::kNone},
      {"another run", used, status("online", "run-2", 1300), CodeStep::kSecondUse},
      {"the second run again", twice, status("online", "run-2", 1300), CodeStep::kNone},
      {"a third run", twice, status("online", "run-3", 1300), CodeStep::kSecondUse},
      {"offline after a use", used, status("offline", "", 1100), CodeStep::kEnded},
      {"offline not seen online", fresh, status("offline", "", 1100), CodeStep::kEnded},
      {"an older account's status", fresh, status("offline", "", 1000 - kCodeClockSkew - 1),
       CodeStep::kNone},
      {"within the clock skew", fresh, status("online", "run-1", 1000 - kCodeClockSkew),
       CodeStep::kFirstUse},
      {"no session: host and pid", used, status("online", "", 1300), CodeStep::kSecondUse},
      {"an unknown state", used, status("away", "run-2", 1300), CodeStep::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeStep(c.code, c.status), c.want) << c.what;
  }
  EXPECT_EQ(runOf(status("online", "", 1)), "PC-9/42");
  const std::string w = secondAgentWarning(twice);
  EXPECT_NE(w.find("s-aaaa is used by two agents: PC-1 (first) and PC-2"), std::string::npos) << w;
  twice.second.host = "PC\x1b[2J";
  const std::string hostile = secondAgentWarning(twice);
  EXPECT_EQ(hostile.find('\x1b'), std::string::npos) << hostile;
  EXPECT_NE(hostile.find("PC"), std::string::npos) << hostile;
}

// A sweep also ends the codes whose session ended (their status offline), expired or not, and
// leaves those in use.
TEST(SweepCodes, EndsCodesWhoseSessionEnded) {
  FakeDynsec api;
  MemoryCodeBook book;
  for (const char* a : {"s-aaaa", "s-bbbb", "s-cccc"}) ASSERT_TRUE(addAgent(api, "tova", a, "pw"));
  for (const char* a : {"s-aaaa", "s-bbbb", "s-cccc"}) ASSERT_TRUE(book.remember({a, 100, 9000}));
  proto::Status off;
  off.State = "offline";
  off.Ts = 150;
  proto::Status on = off;
  on.State = "online";
  proto::Status stale = off;
  stale.Ts = 100 - kCodeClockSkew - 1;
  std::vector<std::string> cleared;
  const SweepReport r =
      sweepCodes(api, book, 200, {{"s-aaaa", off}, {"s-bbbb", on}, {"s-cccc", stale}},
                 [&](const std::string& account) {
                   cleared.push_back(account);
                   return base::Status{};
                 });
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.deleted.empty());
  EXPECT_EQ(r.ended, std::vector<std::string>{"s-aaaa"});
  EXPECT_EQ(cleared, std::vector<std::string>{"s-aaaa"});
  EXPECT_FALSE(api.clients.contains("s-aaaa"));
  EXPECT_TRUE(api.clients.contains("s-bbbb"));
  EXPECT_TRUE(api.clients.contains("s-cccc"));
}

TEST(ListAccounts, AgentsAndCodesByTheirRole) {
  FakeDynsec api;
  MemoryCodeBook book;
  ASSERT_TRUE(addAgent(api, "tova", "buero-2", "pw"));
  ASSERT_TRUE(addAgent(api, "tova", "buero-1", "pw"));
  ASSERT_TRUE(addAgent(api, "tova", "s-aaaa", "pw", kCodeTextname));
  ASSERT_TRUE(addAgent(api, "tova", "s-bbbb", "pw"));  // made as an agent, but in the book
  ASSERT_TRUE(book.remember({"s-bbbb", 0, 500}));
  api.clients["admin"] = {"pw", "admin", ""};  // not an agent: no role made for it
  api.clients["observer"] = {"pw", "tova-agent-buero-1", ""};
  auto l = listAccounts(api, book);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->agents, (std::vector<std::string>{"buero-1", "buero-2"}));
  ASSERT_EQ(l->codes.size(), 2u);
  EXPECT_EQ(l->codes[0].account, "s-aaaa");
  EXPECT_EQ(l->codes[0].expires, 0);
  EXPECT_EQ(l->codes[1].account, "s-bbbb");
  EXPECT_EQ(l->codes[1].expires, 500);
}

TEST(CodeTtl, Parses) {
  const struct {
    const char* text;
    std::int64_t seconds;  // 0: refused
  } cases[] = {
      {"2h", 7200},    {"90", 90},
      {"45m", 2700},   {"1d", 86400},
      {"1h30m", 5400}, {"10s", 10},
      {"", 0},         {"0", 0},
      {"0h", 0},       {"2x", 0},
      {"h", 0},        {"-5m", 0},
      {"1h30", 0},     {"99999999999999d", 0},
  };
  for (const auto& c : cases) {
    auto r = parseCodeTtl(c.text);
    if (c.seconds == 0) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace control
