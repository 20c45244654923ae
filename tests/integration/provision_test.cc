// Provisioning end to end: accounts that tova-ctl makes on a real mosquitto with the
// dynamic-security plugin, used by real agents: what they may do, what they may not, and what
// happens when a step fails or an account is revoked.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdmin = "prov-admin";
constexpr const char* kAdminPass = "prov-admin-pw";
// The control account, with the rights that broker init gives its role.
constexpr const char* kControl = "prov-ctl";
constexpr const char* kControlPass = "prov-ctl-pw";
constexpr const char* kReady = "verbunden und bereit";

class ProvisionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<Mosquitto>(BrokerOptions{.auth = Auth::dynsec});
    // An administrator of the plugin for tova-ctl: the role that `dynsec init` made.
    broker_->dynsec({"createClient", kAdmin, "-p", kAdminPass});
    broker_->dynsec({"addClientRole", kAdmin, "admin"});
    broker_->dynsec({"createRole", "tova-control"});
    for (const char* topic : {"tova/+/cmd", "tova/+/status", "tova/ctl-probe/+"}) {
      broker_->dynsec({"addRoleACL", "tova-control", "publishClientSend", topic, "allow"});
    }
    for (const char* topic : {"tova/+/res", "tova/+/status", "tova/ctl-probe/+"}) {
      broker_->dynsec({"addRoleACL", "tova-control", "subscribePattern", topic, "allow"});
    }
    broker_->dynsec({"createClient", kControl, "-p", kControlPass});
    broker_->dynsec({"addClientRole", kControl, "tova-control"});
    dir_ = std::make_unique<TempDir>();
    ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", dir_->path().string()}});
    ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
    // The settings of a deployment: the control account, and the administrator for the
    // broker's accounts.
    writePrivate("ctl.pass", kControlPass);
    writePrivate("admin.pass", kAdminPass);
    writePrivate("ctl.conf", std::string("user = ") + kControl + "\npass-file = ctl.pass\n" +
                                 "admin-user = " + kAdmin + "\nadmin-pass-file = admin.pass\n");
  }
  static void writePrivate(const std::string& name, const std::string& text) {
    const auto path = dir_->path() / name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  }
  static void TearDownTestSuite() {
    dir_.reset();
    broker_.reset();
  }

  struct Outcome {
    int code;
    std::string out, err;
  };

  // tova-ctl's environment: with an account given, that account alone; without, the settings
  // file's control account and administrator.
  static std::map<std::string, std::string> ctlEnv(const std::string& user = {},
                                                   const std::string& pass = {}) {
    std::map<std::string, std::string> env = {
        {"TOVA_CTL_BROKER", broker_->url(Transport::tcp)},
        {"TOVA_CTL_KEY", (dir_->path() / "tova-ctl.key").string()},
        {"TOVA_CTL_HISTORY", (dir_->path() / "history.sqlite").string()},
    };
    if (user.empty()) {
      env["TOVA_CTL_CONFIG"] = (dir_->path() / "ctl.conf").string();
    } else {
      env["TOVA_CTL_USER"] = user;
      env["TOVA_CTL_PASS"] = pass;
    }
    return env;
  }
  static Outcome ctl(std::vector<std::string> args, const std::string& user = {},
                     const std::string& pass = {}) {
    ChildProcess p(TOVA_CTL_PATH, {.args = std::move(args), .env = ctlEnv(user, pass)});
    const std::optional<int> code = p.waitExit(60s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return {code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  }

  // The value after "label:" in tova-ctl's output.
  static std::string field(const std::string& out, const std::string& label) {
    const std::regex re("^" + label + ": +(\\S.*)$", std::regex::multiline);
    std::smatch m;
    return std::regex_search(out, m, re) ? m[1].str() : std::string();
  }

  static std::unique_ptr<ChildProcess> agent(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env = {
        {"TOVA_BROKER", broker_->url(Transport::tcp)},
        {"TOVA_SIGN_PUB", (dir_->path() / "tova-ctl.pub").string()},
        {"PATH", "/usr/bin:/bin"},
    };
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<ChildProcess>(agentPath(), ProcessOptions{.env = env});
  }

  // A command through the agent, sent by the observer (which may use every topic).
  static Outcome runOn(const std::string& agent) {
    return ctl({"run", "--wait", "20", agent, "--", "echo", "served"}, kObserverUser,
               kObserverPass);
  }

  // The SUBACK return code that account gets for topic (128: refused).
  static int subscribeAs(const std::string& user, const std::string& pass,
                         const std::string& topic) {
    MqttCli cli(*broker_, user, pass);
    auto sub = cli.subscribe(topic);
    return sub->granted().empty() ? -1 : sub->granted().front();
  }

  // What the broker allows an account whose roles say nothing about a topic: subscribing and
  // sending. Set through the plugin's JSON command, since mosquitto_ctrl 2.0.11 sends this one in
  // a form the plugin ignores.
  static void setDefaultAccess(bool allow) {
    const std::string a = allow ? "true" : "false";
    MqttCli(*broker_, kAdmin, kAdminPass)
        .publish("$CONTROL/dynamic-security/v1",
                 R"({"commands":[{"command":"setDefaultACLAccess","acls":[)"
                 R"({"acltype":"subscribe","allow":)" +
                     a +
                     R"(},)"
                     R"({"acltype":"publishClientSend","allow":)" +
                     a + "}]}]}");
    const std::string now = broker_->dynsec({"getDefaultACLAccess"});
    const std::string want = allow ? "allow" : "deny";
    ASSERT_NE(now.find("subscribe            : " + want), std::string::npos) << now;
    ASSERT_NE(now.find("publishClientSend    : " + want), std::string::npos) << now;
  }

  static bool canLogIn(const std::string& user, const std::string& pass) {
    ChildProcess p("/usr/bin/mosquitto_sub",
                   {.args = {"-h", "127.0.0.1", "-p", std::to_string(broker_->port(Transport::tcp)),
                             "-u", user, "-P", pass, "-t", "tova/" + user + "/cmd", "-W", "1"}});
    // 27: the wait ran out while logged in; a refused login ends at once with another code.
    return p.waitExit(15s) == 27;
  }

  static std::unique_ptr<Mosquitto> broker_;
  static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<Mosquitto> ProvisionTest::broker_;
std::unique_ptr<TempDir> ProvisionTest::dir_;

TEST_F(ProvisionTest, AnAddedAgentServesAndReachesNothingElse) {
  const Outcome added = ctl({"broker", "add-agent", "pc-made"});
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string password = field(added.out, "broker password");
  ASSERT_EQ(password.size(), 32u) << added.out;

  auto a = agent({{"TOVA_USER", "pc-made"}, {"TOVA_PASS", password}});
  ASSERT_TRUE(a->waitForLine(kReady, 15s)) << a->describe();
  const Outcome served = runOn("pc-made");
  EXPECT_EQ(served.code, 0) << served.err;
  EXPECT_EQ(served.out, "served\n");

  // Nothing beyond its own command topic, also where the broker's defaults would allow it.
  const std::vector<std::string> refused = {
      "tova/pc-other/cmd", "tova/+/cmd", "tova/#", "#", "tova/pc-made/res", "tova/pc-made/status"};
  for (const bool permissiveDefaults : {false, true}) {
    SCOPED_TRACE(permissiveDefaults ? "defaults allow" : "defaults refuse");
    if (permissiveDefaults) setDefaultAccess(true);
    EXPECT_EQ(subscribeAs("pc-made", password, "tova/pc-made/cmd"), 1);
    for (const std::string& topic : refused) {
      EXPECT_EQ(subscribeAs("pc-made", password, topic), 128) << topic;
    }
    // A publish to another agent's result topic does not arrive.
    MqttCli observer(*broker_);
    auto results = observer.subscribe("tova/pc-other/res");
    MqttCli(*broker_, "pc-made", password).publish("tova/pc-other/res", "forged");
    EXPECT_FALSE(results->next(500ms));
  }
  setDefaultAccess(false);

  const Outcome listed = ctl({"broker", "list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("agents:\n  pc-made\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(kObserverUser), std::string::npos) << listed.out;

  const Outcome removed = ctl({"broker", "remove-agent", "pc-made"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_TRUE(a->waitForLine("Verbindung verloren", 15s)) << a->describe();
  EXPECT_FALSE(canLogIn("pc-made", password));
  EXPECT_ANY_THROW(broker_->dynsec({"getRole", "tova-agent-pc-made"}));
}

TEST_F(ProvisionTest, AProvisionedCodeLetsTheAttendedAgentInUntilRevoked) {
  const Outcome made = ctl({"code", "--provision", "--ttl", "1h"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string code = field(made.out, "session code");
  const std::string account = field(made.out, "broker account");
  ASSERT_EQ(code.size(), 14u) << made.out;
  ASSERT_EQ(account.rfind("s-", 0), 0u) << made.out;
  EXPECT_FALSE(field(made.out, "valid until").empty()) << made.out;

  auto a = agent({{"TOVA_CODE", code}});
  ASSERT_TRUE(a->waitForLine(kReady, 15s)) << a->describe();
  const Outcome served = runOn(account);
  EXPECT_EQ(served.code, 0) << served.err;
  EXPECT_EQ(served.out, "served\n");

  const Outcome listed = ctl({"broker", "list"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("session codes:\n  " + account + "  until "), std::string::npos)
      << listed.out;

  const Outcome revoked = ctl({"code", "--revoke", account});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_TRUE(a->waitForLine("Verbindung verloren", 15s)) << a->describe();
  // The next login with the code is refused.
  auto again = agent({{"TOVA_CODE", code}});
  EXPECT_EQ(again->waitExit(15s), 1) << again->describe();
  EXPECT_TRUE(again->waitForLine("Dieser Sitzungscode gilt nicht", 1s)) << again->describe();
  const Outcome after = ctl({"broker", "list"});
  EXPECT_EQ(after.out.find(account), std::string::npos) << after.out;
}

TEST_F(ProvisionTest, SweepDeletesExpiredCodesOnly) {
  const Outcome shortLived = ctl({"code", "--provision", "--ttl", "1s"});
  ASSERT_EQ(shortLived.code, 0) << shortLived.err;
  const Outcome longLived = ctl({"code", "--provision", "--ttl", "2h"});
  ASSERT_EQ(longLived.code, 0) << longLived.err;
  const std::string gone = field(shortLived.out, "broker account");
  const std::string kept = field(longLived.out, "broker account");
  std::this_thread::sleep_for(2100ms);

  const Outcome swept = ctl({"broker", "sweep"});
  EXPECT_EQ(swept.code, 0) << swept.err;
  EXPECT_EQ(swept.out, "deleted " + gone + " (expired)\n");
  EXPECT_FALSE(canLogIn(gone, field(shortLived.out, "broker password")));
  EXPECT_TRUE(canLogIn(kept, field(longLived.out, "broker password")));
  EXPECT_EQ(ctl({"code", "--revoke", kept}).code, 0);
}

TEST_F(ProvisionTest, AFailedStepIsUndoneAndTheBrokersReasonShown) {
  broker_->addClient("pc-taken", "old-pw");
  broker_->dynsec({"createRole", "tova-agent-pc-role-taken"});
  const struct {
    const char* name;
    const char* reason;  // the broker's own words
  } cases[] = {
      {"pc-taken", "Client already exists"},
      {"pc-role-taken", "Role already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = ctl({"broker", "add-agent", c.name});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // The role made for the taken account is gone again; what was there before is untouched.
  EXPECT_ANY_THROW(broker_->dynsec({"getRole", "tova-agent-pc-taken"}));
  EXPECT_TRUE(canLogIn("pc-taken", "old-pw"));
  EXPECT_ANY_THROW(broker_->dynsec({"getClient", "pc-role-taken"}));
  EXPECT_NO_THROW(broker_->dynsec({"getRole", "tova-agent-pc-role-taken"}));

  // --revoke deletes session code accounts only.
  const Outcome notACode = ctl({"code", "--revoke", "pc-taken"});
  EXPECT_EQ(notACode.code, 2);
  EXPECT_TRUE(canLogIn("pc-taken", "old-pw"));

  const Outcome missing = ctl({"broker", "remove-agent", "pc-nobody"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("no account pc-nobody"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("Role not found"), std::string::npos) << missing.err;

  // An account that may not administer the plugin is told so (the broker drops its commands
  // without a word: after the time limit), and nothing is made.
  const Outcome notAdmin = ctl({"broker", "add-agent", "pc-x"}, kObserverUser, kObserverPass);
  EXPECT_EQ(notAdmin.code, 126);
  EXPECT_NE(notAdmin.err.find("may this account administer it"), std::string::npos) << notAdmin.err;
  const Outcome wrongPass = ctl({"broker", "list"}, kAdmin, "wrong");
  EXPECT_EQ(wrongPass.code, 126);
  EXPECT_NE(wrongPass.err.find("not Authorized"), std::string::npos) << wrongPass.err;
  EXPECT_ANY_THROW(broker_->dynsec({"getClient", "pc-x"}));
}

// Only accounts that tova-ctl made for agents and codes are deleted: the plugin's administrator,
// an account holding nothing and one that merely looks like a code's stay, with the reason said.
TEST_F(ProvisionTest, AccountsNotMadeForAgentsAreLeftAlone) {
  broker_->dynsec({"createClient", "pc-plain", "-p", "plain-pw"});
  broker_->addClient("s-look", "look-pw");
  const struct {
    std::vector<std::string> args;
    const char* account;
    const char* pass;
    const char* why;
  } cases[] = {
      {{"broker", "remove-agent", kAdmin}, kAdmin, kAdminPass, "its roles: admin"},
      {{"broker", "remove-agent", "pc-plain"}, "pc-plain", "plain-pw", "it holds no role"},
      {{"code", "--revoke", "s-look"}, "s-look", "look-pw", "its roles: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome o = ctl(c.args);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find(std::string(c.account) + " is left alone: it is not an account that "
                                                  "tova-ctl made"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(c.why), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_NO_THROW(broker_->dynsec({"getClient", c.account}));
  }
  EXPECT_TRUE(canLogIn(kAdmin, kAdminPass));
  EXPECT_EQ(ctl({"broker", "list"}).code, 0);  // the administrator still administers
}

// The retained status of an account's status topic, as anyone reading it would find it.
std::optional<std::string> retainedStatus(Mosquitto& broker, const std::string& account) {
  return MqttCli(broker).retained("tova/" + account + "/status");
}

// However a code ends (revoked, swept when expired, swept or ended by the running console once
// its session is over), its account is gone and no status, "online" above all, stays behind.
TEST_F(ProvisionTest, ACodeEndsWithoutAGhost) {
  auto provision = [](const std::string& ttl) {
    const Outcome made = ctl({"code", "--provision", "--ttl", ttl});
    EXPECT_EQ(made.code, 0) << made.err;
    return std::pair{field(made.out, "broker account"), field(made.out, "broker password")};
  };
  auto online = [](const std::string& password) {
    auto a = agent({{"TOVA_CODE", password}});
    EXPECT_TRUE(a->waitForLine(kReady, 15s)) << a->describe();
    return a;
  };
  auto gone = [](const std::string& account, const std::string& password) {
    EXPECT_FALSE(canLogIn(account, password)) << account;
    EXPECT_EQ(retainedStatus(*broker_, account), std::nullopt) << account;
    const Outcome listed = ctl({"code", "--list"});
    EXPECT_EQ(listed.out.find(account), std::string::npos) << listed.out;
  };
  {
    SCOPED_TRACE("revoked");
    const auto [account, password] = provision("1h");
    auto a = online(password);
    ASSERT_NE(retainedStatus(*broker_, account), std::nullopt);
    const Outcome revoked = ctl({"code", "--revoke", account});
    EXPECT_EQ(revoked.code, 0) << revoked.err;
    EXPECT_TRUE(a->waitForLine("Die Gegenstelle hat die Sitzung beendet", 15s)) << a->describe();
    gone(account, password);
  }
  {
    SCOPED_TRACE("swept: expired while online, and ended (offline) before its expiry");
    const auto [expiring, expiringPass] = provision("3s");
    const auto [ending, endingPass] = provision("2h");
    auto a = online(expiringPass);
    auto b = online(endingPass);
    b->sendSignal(SIGINT);
    EXPECT_EQ(b->waitExit(15s), 0) << b->describe();
    EXPECT_NE(retainedStatus(*broker_, ending).value_or("").find("offline"), std::string::npos);
    // And the ghost of a code whose account went before its status was cleared.
    MqttCli(*broker_).publish("tova/s-ghst/status",
                              R"({"agent":"s-ghst","state":"online","host":"pc-alt","ts":1})", 1,
                              true);
    std::this_thread::sleep_for(3100ms);
    const Outcome swept = ctl({"broker", "sweep"});
    EXPECT_EQ(swept.code, 0) << swept.err;
    EXPECT_NE(swept.out.find("deleted " + expiring + " (expired)\n"), std::string::npos)
        << swept.out;
    EXPECT_NE(swept.out.find("deleted " + ending + " (its session ended)\n"), std::string::npos)
        << swept.out;
    EXPECT_NE(swept.out.find("cleared the status of s-ghst (its account is gone)\n"),
              std::string::npos)
        << swept.out;
    gone(expiring, expiringPass);
    gone(ending, endingPass);
    EXPECT_EQ(retainedStatus(*broker_, "s-ghst"), std::nullopt);
  }
  {
    SCOPED_TRACE("ended while the console runs");
    auto env = ctlEnv();
    ChildProcess console(TOVA_CTL_PATH,
                         {.args = {"console", "--provision", "--listen", "127.0.0.1:0"}, .env = env});
    ASSERT_TRUE(console.waitForLine("tova-ctl console: http", 15s, Stream::out))
        << console.describe();
    const auto [account, password] = provision("2h");
    auto a = online(password);
    // The console links the code to the agent that uses it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string listed;
    while (std::chrono::steady_clock::now() < deadline &&
           (listed = ctl({"code", "--list"}).out).find("used by: ") == std::string::npos) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(listed.find(account), std::string::npos) << listed;
    EXPECT_NE(listed.find("used by: "), std::string::npos) << listed;
    a->sendSignal(SIGINT);
    EXPECT_EQ(a->waitExit(15s), 0) << a->describe();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && canLogIn(account, password)) {
      std::this_thread::sleep_for(100ms);
    }
    gone(account, password);
    console.sendSignal(SIGINT);
    EXPECT_EQ(console.waitExit(15s), 0) << console.describe();
  }
}

// A second agent on a code already in use: the broker lets it in (every change of the account
// would disconnect the first one too), so the control side says so, naming both hosts, and a run
// bound to the first agent's run reports what that one did, not the second one's refusal.
TEST_F(ProvisionTest, ASecondAgentOnACodeIsWarnedOfAndDoesNotSpoilARun) {
  const std::string note = "Frau M\xc3\xbcller, Buchhaltung \x1b[2J";
  const Outcome made = ctl({"code", "--provision", "--ttl", "1h", "--note", note});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string account = field(made.out, "broker account");
  const std::string password = field(made.out, "broker password");
  auto first = agent({{"TOVA_CODE", password}});
  ASSERT_TRUE(first->waitForLine(kReady, 15s)) << first->describe();
  // The first run is linked by status; the second comes from a host of another name.
  const Outcome before = ctl({"status", account});
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.err.find("warning"), std::string::npos) << before.err;

  std::map<std::string, std::string> env = {
      {"TOVA_BROKER", broker_->url(Transport::tcp)},
      {"TOVA_SIGN_PUB", (dir_->path() / "tova-ctl.pub").string()},
      {"TOVA_CODE", password},
      {"PATH", "/usr/bin:/bin"},
  };
  // As root, in a host name of its own; otherwise both agents have this machine's name.
  const bool root = geteuid() == 0;
  const std::string secondHost = root ? "pc-zweit" : "";
  ChildProcess second(root ? std::filesystem::path("/usr/bin/unshare") : agentPath(),
                      {.args = root ? std::vector<std::string>{"--uts", "/bin/sh", "-c",
                                                               "hostname pc-zweit && exec \"$0\"",
                                                               agentPath().string()}
                                    : std::vector<std::string>{},
                       .env = env});
  ASSERT_TRUE(second.waitForLine(kReady, 15s)) << second.describe();

  const Outcome status = ctl({"status", account});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.err.find("warning: session code " + account + " is used by two agents: "),
            std::string::npos)
      << status.err;
  EXPECT_NE(status.err.find(" and " + secondHost), std::string::npos) << status.err;
  EXPECT_NE(status.err.find("; revoke it: tova-ctl code --revoke " + account), std::string::npos)
      << status.err;
  const Outcome listed = ctl({"code", "--list"});
  EXPECT_NE(listed.out.find("  note: Frau M\xc3\xbcller, Buchhaltung ^[[2J\n"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("is used by two agents"), std::string::npos) << listed.out;

  // The retained status is the second agent's now: a run is bound to it, and the first one
  // refuses it as meant for another run.
  const Outcome served = ctl({"run", "--wait", "20", account, "--", "echo", "served"});
  EXPECT_EQ(served.code, 0) << served.err;
  EXPECT_EQ(served.out, "served\n");
  EXPECT_NE(served.err.find("a second agent on this account refused it"), std::string::npos)
      << served.err;
  EXPECT_TRUE(first->waitForLine("ABGELEHNT (andere Sitzung)", 5s)) << first->describe();

  EXPECT_EQ(ctl({"code", "--revoke", account}).code, 0);
  EXPECT_EQ(first->waitExit(15s), 0) << first->describe();
  EXPECT_EQ(second.waitExit(15s), 0) << second.describe();
  EXPECT_EQ(retainedStatus(*broker_, account), std::nullopt);
}

}  // namespace
}  // namespace itest
