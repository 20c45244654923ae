#include "control/provision.h"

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
