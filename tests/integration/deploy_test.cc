// A broker deployment made by `tova-ctl broker init` and run as written: a real mosquitto
// started from the generated files on ports of the test's own; an agent made with
// `broker add-agent` over WebSocket over TLS with the made CA; what the control account may
// and may not do; and `broker check` on the good deployment and on broken ones.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"

namespace itest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kReady = "verbunden und bereit";
constexpr const char* kAdmin = "tova-admin";
constexpr const char* kControl = "tova-ctl";

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct Outcome {
  int code;
  std::string out, err;
};

class DeployTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<TempDir>();
    // The broker drops to the mosquitto account when started as root: it must reach its files.
    fs::permissions(tmp_->path(), fs::perms(0755));
    dir_ = tmp_->path() / "broker";
    tlsPort_ = freePort();
    wssPort_ = freePort();
    const Outcome init = ctl({"broker", "init", dir_.string(), "--host", "localhost", "--listen",
                              "127.0.0.1", "--tls-port", std::to_string(tlsPort_), "--wss-port",
                              std::to_string(wssPort_), "--make-ca", "--agents", "4"});
    ASSERT_EQ(init.code, 0) << init.out << init.err;
    initOut_ = init.out;
    ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", tmp_->path().string()}});
    ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
  }
  static void TearDownTestSuite() { tmp_.reset(); }

  void TearDown() override {
    if (broker_ && HasFailure()) std::cerr << "--- broker ---\n" << broker_->text() << "\n";
    broker_.reset();
  }

  // mosquitto from conf (the generated one unless given), optionally under a file limit.
  void startBroker(const fs::path& conf = {}, int fileLimit = 0) {
    const std::string c = conf.empty() ? (dir_ / "mosquitto.conf").string() : conf.string();
    if (fileLimit > 0) {
      const std::string n = std::to_string(fileLimit);
      broker_ = std::make_unique<ChildProcess>(
          "/usr/bin/prlimit",
          ProcessOptions{.args = {"--nofile=" + n + ":" + n, "/usr/sbin/mosquitto", "-c", c}});
    } else {
      broker_ = std::make_unique<ChildProcess>("/usr/sbin/mosquitto",
                                               ProcessOptions{.args = {"-c", c}});
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!accepts(tlsPort_)) {
      ASSERT_FALSE(broker_->exited()) << broker_->describe();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << broker_->describe();
      std::this_thread::sleep_for(50ms);
    }
  }

  static Outcome ctl(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    if (fs::exists(dir_ / "ctl.conf")) env.emplace("TOVA_CTL_CONFIG", (dir_ / "ctl.conf").string());
    env.emplace("TOVA_CTL_HISTORY", "off");
    ChildProcess p(TOVA_CTL_PATH, {.args = std::move(args), .env = env});
    const std::optional<int> code = p.waitExit(60s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return {code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  }

  static std::string password(const char* file) { return trimmed(readFile(dir_ / file)); }

  // mosquitto_pub / mosquitto_sub over the TLS listener with the made CA.
  static std::vector<std::string> login(const std::string& user, const std::string& pass) {
    return {"-h", "localhost", "-p", std::to_string(tlsPort_), "--cafile", (dir_ / "ca.crt").string(),
            "-u", user, "-P", pass};
  }
  static int publish(const std::string& user, const std::string& pass, const std::string& topic,
                     const std::string& payload) {
    std::vector<std::string> args = login(user, pass);
    for (const std::string& a : {std::string("-q"), std::string("1"), std::string("-t"), topic,
                                 std::string("-m"), payload}) {
      args.push_back(a);
    }
    ChildProcess p("/usr/bin/mosquitto_pub", {.args = args});
    return p.waitExit(15s).value_or(-1);
  }
  // A subscriber in the background; returns once its SUBACK is in (its code in *granted).
  static std::unique_ptr<ChildProcess> subscribe(const std::string& user, const std::string& pass,
                                                 const std::string& topic, int* granted) {
    std::vector<std::string> args = login(user, pass);
    for (const std::string& a :
         {std::string("-d"), std::string("-v"), std::string("-q"), std::string("1"),
          std::string("-t"), topic}) {
      args.push_back(a);
    }
    // mosquitto_sub writes through stdio; line buffering makes each line arrive when printed.
    args.insert(args.begin(), {"-oL", "/usr/bin/mosquitto_sub"});
    auto p = std::make_unique<ChildProcess>("/usr/bin/stdbuf", ProcessOptions{.args = args});
    std::smatch m;
    const auto line = p->waitForMatch(std::regex("Subscribed \\(mid: \\d+\\): (\\d+)"), 10s,
                                      Stream::out);
    EXPECT_TRUE(line) << p->describe();
    *granted = -1;
    if (line && std::regex_search(*line, m, std::regex("\\): (\\d+)"))) *granted = std::stoi(m[1]);
    return p;
  }
  static bool canLogIn(const std::string& user, const std::string& pass) {
    std::vector<std::string> args = login(user, pass);
    for (const char* a : {"-t", "tova/x/status", "-W", "1"}) args.push_back(a);
    ChildProcess p("/usr/bin/mosquitto_sub", {.args = args});
    return p.waitExit(15s) == 27;  // the wait ran out while logged in
  }
  // A command to the plugin as its administrator.
  static void dynsec(const std::string& command) {
    ASSERT_EQ(publish(kAdmin, password("admin.pass"), "$CONTROL/dynamic-security/v1",
                      R"({"commands":[)" + command + "]}"),
              0);
    std::this_thread::sleep_for(300ms);
  }

  static std::unique_ptr<TempDir> tmp_;
  static fs::path dir_;
  static int tlsPort_, wssPort_;
  static std::string initOut_;
  std::unique_ptr<ChildProcess> broker_;
};

std::unique_ptr<TempDir> DeployTest::tmp_;
fs::path DeployTest::dir_;
int DeployTest::tlsPort_ = 0;
int DeployTest::wssPort_ = 0;
std::string DeployTest::initOut_;

TEST_F(DeployTest, InitWritesTheFilesWithTheirModesAndShowsThePasswordsOnce) {
  struct Expect {
    const char* file;
    unsigned mode;
  };
  for (const Expect& e : {Expect{"admin.pass", 0600}, {"ctl.pass", 0600}, {"ca.key", 0600},
                          {"ca.crt", 0644}, {"server.crt", 0644}, {"mosquitto.conf", 0644},
                          {"tova-mosquitto.service", 0644},
                          {"state/dynamic-security.json", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / e.file).c_str(), &st), 0) << e.file;
    EXPECT_EQ(st.st_mode & 0777, e.mode) << e.file;
  }
  EXPECT_NE(initOut_.find(password("admin.pass")), std::string::npos) << initOut_;
  EXPECT_NE(initOut_.find(password("ctl.pass")), std::string::npos) << initOut_;
  EXPECT_TRUE(std::regex_search(initOut_, std::regex("CA fingerprint: +SHA256 ([0-9A-F]{2}:){31}")))
      << initOut_;
  const std::string settings = readFile(dir_ / "ctl.conf");
  EXPECT_EQ(settings.find(password("ctl.pass")), std::string::npos) << settings;
  const std::string conf = readFile(dir_ / "mosquitto.conf");
  for (const std::string& line :
       {"listener " + std::to_string(tlsPort_) + " 127.0.0.1",
        "listener " + std::to_string(wssPort_) + " 127.0.0.1\nprotocol websockets\nsocket_domain ipv4",
        std::string("set_tcp_nodelay true"), std::string("persistence true"),
        std::string("max_queued_messages 4400")}) {
    EXPECT_NE(conf.find(line), std::string::npos) << line << "\n" << conf;
  }
  EXPECT_NE(readFile(dir_ / "tova-mosquitto.service").find("LimitNOFILE=648"), std::string::npos);
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam("mosquitto")->pw_uid);
  }
  // A second init into the same directory is refused and changes nothing.
  const Outcome again = ctl({"broker", "init", dir_.string(), "--host", "localhost", "--listen",
                             "127.0.0.1", "--make-ca"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
}

TEST_F(DeployTest, AnAgentMadeWithAddAgentServesOverWssWithTheMadeCa) {
  startBroker();
  const Outcome added = ctl({"broker", "add-agent", "buero-1"});
  ASSERT_EQ(added.code, 0) << added.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(added.out, m, std::regex("broker password: +([0-9a-f]{32})")))
      << added.out;
  ChildProcess agent(agentPath(),
                     {.env = {{"TOVA_BROKER", "wss://localhost:" + std::to_string(wssPort_) + "/mqtt"},
                              {"TOVA_CA", (dir_ / "ca.crt").string()},
                              {"TOVA_USER", "buero-1"},
                              {"TOVA_PASS", m[1].str()},
                              {"TOVA_SIGN_PUB", (tmp_->path() / "tova-ctl.pub").string()},
                              {"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(agent.waitForLine(kReady, 15s)) << agent.describe();
  const Outcome ran = ctl({"run", "--key", (tmp_->path() / "tova-ctl.key").string(), "--wait", "20",
                           "buero-1", "--", "echo", "served"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "served\n");
  const Outcome status = ctl({"status"});
  EXPECT_NE(status.out.find("buero-1"), std::string::npos) << status.out << status.err;
  // Clearing a gone agent's retained status is the control side's to do.
  EXPECT_EQ(publish(kControl, password("ctl.pass"), "tova/gone-1/status", "x"), 0);
  ctl({"broker", "remove-agent", "buero-1"});
}

TEST_F(DeployTest, TheControlAccountMayDoWhatItNeedsAndNothingElse) {
  startBroker();
  const std::string pass = password("ctl.pass");
  // An observer that sees every ordinary topic.
  dynsec(R"({"command":"createRole","rolename":"all","acls":[)"
         R"({"acltype":"subscribePattern","topic":"#","allow":true},)"
         R"({"acltype":"publishClientReceive","topic":"#","allow":true}]},)"
         R"({"command":"createClient","username":"observer","password":"observer-pw",)"
         R"("roles":[{"rolename":"all"}]})");
  int granted = -1;
  auto observer = subscribe("observer", "observer-pw", "#", &granted);
  ASSERT_EQ(granted, 1);

  struct Sub {
    const char* topic;
    bool allowed;
  };
  for (const Sub& s : {Sub{"tova/+/res", true}, {"tova/+/status", true}, {"tova/pc/res", true},
                       {"tova/ctl-probe/0123abcd", true}, {"#", false}, {"tova/#", false}, {"tova/+/cmd", false}, {"other", false}}) {
    auto sub = subscribe(kControl, pass, s.topic, &granted);
    EXPECT_EQ(granted, s.allowed ? 1 : 128) << s.topic;
  }
  // Refused publishes are dropped by mosquitto without a word: the observer must not see them.
  for (const char* topic : {"other/topic", "tova/pc/res", "tova/pc/anything"}) {
    EXPECT_EQ(publish(kControl, pass, topic, std::string("forged ") + topic), 0);
  }
  EXPECT_EQ(publish(kControl, pass, "$CONTROL/dynamic-security/v1",
                    R"({"commands":[{"command":"createClient","username":"intruder",)"
                    R"("password":"intruder-pw"}]})"),
            0);
  EXPECT_EQ(publish(kControl, pass, "tova/pc/cmd", "allowed command"), 0);
  EXPECT_EQ(publish(kControl, pass, "tova/pc/status", ""), 0);
  ASSERT_TRUE(observer->waitForLine("tova/pc/cmd allowed command", 10s, Stream::out))
      << observer->describe();
  EXPECT_EQ(observer->text(Stream::out).find("forged"), std::string::npos)
      << observer->text(Stream::out);
  EXPECT_FALSE(canLogIn("intruder", "intruder-pw"));
  EXPECT_TRUE(canLogIn("observer", "observer-pw"));
}

TEST_F(DeployTest, CheckPassesOnTheDeploymentAndNamesEachFault) {
  startBroker();
  const Outcome good = ctl({"broker", "check"});
  EXPECT_EQ(good.code, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("everything holds"), std::string::npos) << good.out;

  // The control role without its right to publish commands.
  dynsec(R"({"command":"removeRoleACL","rolename":"tova-control","acltype":"publishClientSend",)"
         R"("topic":"tova/+/cmd"})");
  const Outcome noPublish = ctl({"broker", "check"});
  EXPECT_EQ(noPublish.code, 1);
  EXPECT_TRUE(std::regex_search(noPublish.out,
                                std::regex("FAIL +commands +not allowed to publish commands")))
      << noPublish.out;
  dynsec(R"({"command":"addRoleACL","rolename":"tova-control","acltype":"publishClientSend",)"
         R"("topic":"tova/+/cmd","priority":1,"allow":true})");
  dynsec(R"({"command":"removeRoleACL","rolename":"tova-control","acltype":"subscribePattern",)"
         R"("topic":"tova/+/res"})");
  const Outcome noResults = ctl({"broker", "check"});
  EXPECT_EQ(noResults.code, 1);
  EXPECT_TRUE(std::regex_search(
      noResults.out, std::regex("FAIL +results +not allowed to subscribe to tova/\\+/res")))
      << noResults.out;
  dynsec(R"({"command":"addRoleACL","rolename":"tova-control","acltype":"subscribePattern",)"
         R"("topic":"tova/+/res","priority":1,"allow":true})");
  EXPECT_EQ(ctl({"broker", "check"}).code, 0);

  // Queue limits below what the agents need (the configuration as the broker would read it).
  std::string conf = readFile(dir_ / "mosquitto.conf");
  const fs::path lowQueue = tmp_->path() / "low-queue.conf";
  writeFile(lowQueue, std::regex_replace(conf, std::regex("max_queued_messages \\d+"),
                                         "max_queued_messages 10"));
  const Outcome queue = ctl({"broker", "check", "--conf", lowQueue.string(), "--agents", "4"});
  EXPECT_EQ(queue.code, 1);
  EXPECT_TRUE(std::regex_search(
      queue.out, std::regex("FAIL +queue limits +max_queued_messages is 10, 4 agents need 4400")))
      << queue.out;

  // A broker process with too few files for its agents.
  broker_.reset();
  startBroker({}, 300);
  const Outcome files = ctl({"broker", "check", "--agents", "4"});
  EXPECT_EQ(files.code, 1);
  EXPECT_TRUE(std::regex_search(
      files.out, std::regex("FAIL +file limit +the broker's process may open 300 files; 4 agents "
                            "need 580")))
      << files.out;

  // A broker without the plugin (accounts from a password file instead).
  broker_.reset();
  const fs::path passwords = tmp_->path() / "passwords";
  writeFile(passwords, "");
  for (const auto& [user, file] : {std::pair{kAdmin, "admin.pass"}, {kControl, "ctl.pass"}}) {
    ChildProcess p("/usr/bin/mosquitto_passwd",
                   {.args = {"-b", passwords.string(), user, password(file)}});
    ASSERT_EQ(p.waitExit(10s), 0) << p.describe();
  }
  fs::permissions(passwords, fs::perms(0644));
  const fs::path acl = tmp_->path() / "acl";
  writeFile(acl, "user tova-ctl\ntopic write tova/+/cmd\ntopic read tova/+/res\n"
                 "topic read tova/+/status\ntopic readwrite tova/tova-ctl-probe/cmd\n");
  fs::permissions(acl, fs::perms(0644));
  conf = std::regex_replace(conf, std::regex("plugin_opt_config_file [^\n]*\n"), "");
  conf = std::regex_replace(conf, std::regex("plugin [^\n]*\n"),
                            "password_file " + passwords.string() + "\nacl_file " + acl.string() +
                                "\n");
  const fs::path noPlugin = tmp_->path() / "no-plugin.conf";
  writeFile(noPlugin, conf);
  startBroker(noPlugin);
  const Outcome plugin = ctl({"broker", "check"});
  EXPECT_EQ(plugin.code, 1);
  EXPECT_TRUE(std::regex_search(
      plugin.out,
      std::regex("ok +commands[^\n]*\n(.*\n)?FAIL +administrator +tova-admin cannot reach the "
                 "dynamic-security plugin")))
      << plugin.out;
}

TEST_F(DeployTest, CheckSaysWhichStepOfTheConnectionFails) {
  struct Case {
    std::string broker;
    std::vector<std::string> extra;
    std::string expected;
  };
  const std::string port = std::to_string(tlsPort_);
  startBroker();
  for (const Case& c : std::vector<Case>{
           {"ssl://no-such-host.invalid:" + port, {}, "FAIL +DNS +cannot resolve no-such-host"},
           {"ssl://127.0.0.1:" + std::to_string(freePort()), {}, "FAIL +TCP +no address .* Connection refused"},
           {"ssl://localhost:" + port, {"--ca", (tmp_->path() / "tova-ctl.pub").string()},
            "FAIL +TLS"},
           {"ssl://localhost:" + port, {"--ca", "/etc/ssl/certs/ca-certificates.crt"},
            "FAIL +TLS +the broker's certificate: unable to get local issuer certificate"},
           {"tcp://localhost:" + port, {}, "FAIL +login"},
       }) {
    std::vector<std::string> args = {"broker", "check", "--broker", c.broker};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = ctl(args);
    EXPECT_EQ(o.code, 1) << c.broker;
    EXPECT_TRUE(std::regex_search(o.out, std::regex(c.expected))) << c.broker << "\n" << o.out;
  }
}

}  // namespace
}  // namespace itest

namespace itest {
namespace {

// One broker made by broker init, started and restarted from its files.
struct Deployment {
  fs::path dir;
  int tlsPort = freePort();
  int wssPort = freePort();
  std::unique_ptr<ChildProcess> broker = {};

  Outcome ctl(std::vector<std::string> args) const {
    std::map<std::string, std::string> env = {{"TOVA_CTL_HISTORY", "off"}};
    if (fs::exists(dir / "ctl.conf")) env["TOVA_CTL_CONFIG"] = (dir / "ctl.conf").string();
    ChildProcess p(TOVA_CTL_PATH, {.args = std::move(args), .env = env});
    const std::optional<int> code = p.waitExit(60s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return {code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  }
  void init(std::vector<std::string> extra) {
    std::vector<std::string> args = {"broker", "init", dir.string(), "--host", "localhost",
                                     "--listen", "127.0.0.1", "--tls-port",
                                     std::to_string(tlsPort), "--wss-port",
                                     std::to_string(wssPort), "--make-ca", "--agents", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = ctl(args);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
  }
  void start() {
    broker = std::make_unique<ChildProcess>(
        "/usr/sbin/mosquitto", ProcessOptions{.args = {"-c", (dir / "mosquitto.conf").string()}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!accepts(tlsPort)) {
      ASSERT_FALSE(broker->exited()) << broker->describe();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << broker->describe();
      std::this_thread::sleep_for(50ms);
    }
  }
  void restart() {
    broker->sendSignal(SIGTERM);
    ASSERT_TRUE(broker->waitExit(10s));
    start();
  }
};

// A site's broker, where the agents are, bridged to the control side's: statuses and results
// go one way, commands the other, and each broker's restart leaves both sides able to see the
// agent and run commands on it (a stale retained status would bind the command to an old
// session of the agent, which refuses it).
TEST(DeployBridgeTest, BothSidesKeepWorkingWhenEitherBrokerRestarts) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  Deployment central{.dir = tmp.path() / "central"};
  Deployment site{.dir = tmp.path() / "site"};
  central.init({});
  central.start();
  const Outcome bridge = central.ctl({"broker", "add-bridge", "site-1"});
  ASSERT_EQ(bridge.code, 0) << bridge.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bridge.out, m, std::regex("broker password: +([0-9a-f]{32})")));
  const fs::path bridgePass = tmp.path() / "bridge.pass";
  writeFile(bridgePass, m[1].str() + "\n");
  fs::permissions(bridgePass, fs::perms(0600));
  site.init({"--bridge-to", "localhost:" + std::to_string(central.tlsPort), "--bridge-user",
             "site-1", "--bridge-pass-file", bridgePass.string(), "--bridge-ca",
             (central.dir / "ca.crt").string()});
  const std::string bridgeConf = readFile(site.dir / "bridge.d" / "bridge.conf");
  for (const char* line : {"topic tova/+/status out 1", "topic tova/+/res out 1",
                           "topic tova/+/cmd in 1"}) {
    EXPECT_NE(bridgeConf.find(line), std::string::npos) << bridgeConf;
  }
  EXPECT_EQ(bridgeConf.find(" both "), std::string::npos) << bridgeConf;
  site.start();

  ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", tmp.path().string()}});
  ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
  const Outcome added = site.ctl({"broker", "add-agent", "filiale-1"});
  ASSERT_EQ(added.code, 0) << added.err;
  ASSERT_TRUE(std::regex_search(added.out, m, std::regex("broker password: +([0-9a-f]{32})")));
  ChildProcess agent(agentPath(),
                     {.env = {{"TOVA_BROKER", "wss://localhost:" + std::to_string(site.wssPort) + "/mqtt"},
                              {"TOVA_CA", (site.dir / "ca.crt").string()},
                              {"TOVA_USER", "filiale-1"},
                              {"TOVA_PASS", m[1].str()},
                              {"TOVA_SIGN_PUB", (tmp.path() / "tova-ctl.pub").string()},
                              {"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(agent.waitForLine(kReady, 15s)) << agent.describe();

  const std::string key = (tmp.path() / "tova-ctl.key").string();
  auto bothSidesWork = [&](const std::string& when) {
    for (Deployment* d : {&central, &site}) {
      const std::string side = d == &central ? "control side" : "site";
      // The status arrives over the bridge a moment after a restart.
      Outcome status;
      for (int i = 0; i < 50; ++i) {
        status = d->ctl({"status", "filiale-1"});
        if (status.out.find("online") != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
      }
      EXPECT_NE(status.out.find("online"), std::string::npos)
          << when << ", " << side << ": " << status.out << status.err;
      const Outcome ran = d->ctl({"run", "--key", key, "--wait", "20", "filiale-1", "--", "echo",
                                  side});
      EXPECT_EQ(ran.code, 0) << when << ", " << side << ": " << ran.err;
      EXPECT_EQ(ran.out, side + "\n") << when;
    }
  };
  bothSidesWork("at first");
  central.restart();
  bothSidesWork("after the control side's broker restarted");
  site.restart();
  ASSERT_TRUE(agent.waitForLine(kReady, 60s)) << agent.describe();
  bothSidesWork("after the site's broker restarted");
}

}  // namespace
}  // namespace itest
