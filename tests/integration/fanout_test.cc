// tova-ctl run on many agents, end to end: two real agents online and one whose retained status
// says offline, behind a mosquitto with the dynamic-security plugin (which can refuse the
// wildcard subscription of statuses, as a broker that gives retained messages only to exact
// topics leaves it without them).
#include "control/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "control/discovery.h"
#include "control/record.h"
#include "ctl/keys.h"
#include "mqtt/client.h"
#include "pki.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

// Each agent runs in a directory of its own, where the command finds its name and exit code.
// fan-1 also writes bytes that a terminal rendering would change (the protocol carries text as
// UTF-8: invalid bytes arrive as U+FFFD), and both end with a line without line feed.
const std::vector<std::string> kCommand = {
    "sh", "-c",
    "printf 'out of %s\\n' \"$(cat name)\"; printf 'err of %s\\n' \"$(cat name)\" >&2; "
    "cat extra; printf 'partial'; exit \"$(cat code)\""};

struct AgentSetUp {
  const char* name;
  const char* code;
  const char* extra;  // bytes written to standard output before the partial line
};
const AgentSetUp kAgents[] = {
    {"fan-1", "0", "bin\x01\xc3\xbc\r\nary\n"},
    {"fan-2", "3", ""},
};

class FanoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<Mosquitto>(BrokerOptions{
        .auth = Auth::dynsec,
        .accounts = {{"fan-1", "pw-1"}, {"fan-2", "pw-2"}, {"ctl", "ctl-pw"}, {"narrow", "n-pw"}}});
    // "narrow" may not subscribe to the wildcard of statuses, but to each agent's one.
    broker_->dynsec({"createRole", "no-status-wildcard"});
    broker_->dynsec(
        {"addRoleACL", "no-status-wildcard", "subscribeLiteral", "tova/+/status", "deny"});
    broker_->dynsec({"addClientRole", "narrow", "no-status-wildcard", "10"});
    dir_ = std::make_unique<TempDir>();
    ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", dir_->path().string()}});
    ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
    Signer unused;
    for (const AgentSetUp& a : kAgents) {
      const std::filesystem::path home = dir_->path() / a.name;
      std::filesystem::create_directories(home);
      writeFile(home / "name", a.name);
      writeFile(home / "code", a.code);
      writeFile(home / "extra", a.extra);
      auto env = agentEnv(*broker_, Transport::tcp, unused);
      env["TOVA_SIGN_PUB"] = (dir_->path() / "tova-ctl.pub").string();
      env["TOVA_USER"] = a.name;
      env["TOVA_PASS"] = std::string("pw-") + (a.name + 4);
      agents_.push_back(
          std::make_unique<ChildProcess>(agentPath(), ProcessOptions{.env = env, .workDir = home}));
      ASSERT_TRUE(agents_.back()->waitForLine("verbunden und bereit", 15s))
          << agents_.back()->describe();
    }
    // fan-3 was here once and is gone: its last word says offline.
    proto::Status gone;
    gone.Agent = "fan-3";
    gone.State = "offline";
    gone.Ts = 1;
    MqttCli(*broker_).publish("tova/fan-3/status", proto::WriteStatus(gone), 1, true);
    writeFile(dir_->path() / "agents", "# the office\nfan-1\n  fan-2  \n\nfan-3\n");
  }
  static void TearDownTestSuite() {
    agents_.clear();
    dir_.reset();
    broker_.reset();
  }

  struct Outcome {
    int code;
    std::string out, err;
  };

  static Outcome ctl(std::vector<std::string> args, const std::string& user = "ctl",
                     bool pty = false) {
    std::map<std::string, std::string> env = {
        {"TOVA_CTL_BROKER", broker_->url(Transport::tcp)},
        {"TOVA_CTL_KEY", (dir_->path() / "tova-ctl.key").string()},
        {"TOVA_CTL_USER", user},
        {"TOVA_CTL_PASS", user == "ctl" ? "ctl-pw" : "n-pw"},
    };
    ChildProcess p(TOVA_CTL_PATH, {.args = std::move(args), .env = env, .pty = pty});
    const std::optional<int> code = p.waitExit(60s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return {code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  }

  static std::vector<std::string> runArgs(std::vector<std::string> targets) {
    // fan-3's status says offline: it gets its command (to no answer) only unbound.
    std::vector<std::string> args = {"run", "--wait", "3", "--unbound"};
    args.insert(args.end(), targets.begin(), targets.end());
    args.push_back("--");
    args.insert(args.end(), kCommand.begin(), kCommand.end());
    return args;
  }

  // A client of the account "ctl" for the engine's tests, connected (nullptr when it is not).
  // It delivers in order, as the engine needs: a final result never overtakes output.
  static std::shared_ptr<mqtt::Client> engineClient(const std::string& clientId) {
    mqtt::Options o;
    o.broker = broker_->url(Transport::tcp);
    o.clientId = clientId;
    o.orderedDelivery = true;
    o.user = "ctl";
    o.password = "ctl-pw";
    o.maxIncomingPacketBytes = 4 * 1024 * 1024;
    auto client = std::make_shared<mqtt::Client>(o);
    auto connected = client->connect();
    if (!connected->waitFor(15s) || !connected->result()) return nullptr;
    return client;
  }

  // Settings that sign with the test's key (kept in *key) and bind each agent found online
  // through client to the run its status announces.
  static control::FanoutSettings engineSettings(mqtt::Client& client,
                                                std::optional<ctl::SigningKey>& key) {
    control::FanoutSettings fs;
    auto loaded = ctl::SigningKey::load((dir_->path() / "tova-ctl.key").string());
    EXPECT_TRUE(loaded);
    if (!loaded) return fs;
    key.emplace(std::move(*loaded));
    fs.sign = [k = &*key](std::string_view m) { return k->sign(m); };
    fs.unbound = true;  // ghosts without a status are sent their command too
    auto found = control::discoverAgents(client, "tova", {});
    EXPECT_TRUE(found);
    if (found) {
      for (const auto& [name, s] : found->byAgent)
        fs.sessions[name] = control::sessionToBind(s.status);
    }
    return fs;
  }

  static std::unique_ptr<Mosquitto> broker_;
  static std::unique_ptr<TempDir> dir_;
  static std::vector<std::unique_ptr<ChildProcess>> agents_;
};

std::unique_ptr<Mosquitto> FanoutTest::broker_;
std::unique_ptr<TempDir> FanoutTest::dir_;
std::vector<std::unique_ptr<ChildProcess>> FanoutTest::agents_;

// The lines of text that begin with prefix, in order.
std::string linesOf(const std::string& text, const std::string& prefix) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, prefix.size(), prefix) == 0) out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

// The summary table: from its heading to the end.
std::string tableOf(const std::string& out) {
  const auto at = out.find("AGENT ");
  return at == std::string::npos ? std::string() : out.substr(at);
}

const char* const kTable =
    "AGENT EXIT  SIGNAL       MS       BYTES     NOTE\n"
    "fan-1 0     -            *        *\n"
    "fan-2 3     -            *        *\n"
    "fan-3 -     -            -        0         no answer\n";

// The table with the MS and BYTES figures of answered agents (whose agent names here have five
// characters) replaced by "*": they are measured.
std::string masked(const std::string& table) {
  constexpr std::size_t kMsColumn = 25;
  std::string out;
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    std::string line = table.substr(at, end - at);
    at = end == std::string::npos ? table.size() : end + 1;
    if (line.compare(0, 5, "AGENT") != 0 && line.find("no answer") == std::string::npos &&
        line.find("not sent") == std::string::npos &&
        line.size() > kMsColumn) {
      line = line.substr(0, kMsColumn) + "*        *";
    }
    out += line + "\n";
  }
  return out;
}

TEST_F(FanoutTest, ThreeAgentsOneExitsThreeOneOffline) {
  const Outcome o = ctl(runArgs({"fan-1", "fan-2", "fan-3"}));
  EXPECT_EQ(o.code, 1) << o.err;
  // Each line with its agent's name, in the agent's order; the last line ended for it.
  EXPECT_EQ(linesOf(o.out, "fan-1: "),
            "fan-1: out of fan-1\nfan-1: bin\x01\xc3\xbc\r\nfan-1: ary\nfan-1: partial\n");
  EXPECT_EQ(linesOf(o.out, "fan-2: "), "fan-2: out of fan-2\nfan-2: partial\n");
  EXPECT_EQ(linesOf(o.err, "fan-1: "), "fan-1: err of fan-1\n");
  EXPECT_EQ(linesOf(o.err, "fan-2: "), "fan-2: err of fan-2\n");
  EXPECT_EQ(linesOf(o.out, "fan-3"), "fan-3 -     -            -        0         no answer\n");
  EXPECT_EQ(masked(tableOf(o.out)), kTable) << o.out;
  // Not on a terminal: no progress counter.
  EXPECT_EQ(o.err.find(" done, "), std::string::npos) << o.err;
}

TEST_F(FanoutTest, OutDirGetsTheBytesOfEachStream) {
  const std::filesystem::path out = dir_->path() / "out";
  std::vector<std::string> args = runArgs({"fan-1", "fan-2", "fan-3"});
  args.insert(args.begin() + 1, {"--out", out.string()});
  const Outcome o = ctl(args);
  EXPECT_EQ(o.code, 1) << o.err;
  const std::map<std::string, std::string> want = {
      {"fan-1.stdout", "out of fan-1\nbin\x01\xc3\xbc\r\nary\npartial"},
      {"fan-1.stderr", "err of fan-1\n"},
      {"fan-2.stdout", "out of fan-2\npartial"},
      {"fan-2.stderr", "err of fan-2\n"},
      {"fan-3.stdout", ""},
      {"fan-3.stderr", ""},
  };
  std::map<std::string, std::string> got;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    got[entry.path().filename().string()] = readFile(entry.path());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(masked(o.out), kTable) << o.out;  // the table and nothing else
}

// A file that cannot be written (here a directory stands in its place) is said in the table,
// and the run is not a success though the agent exited 0; the other stream's file is kept.
TEST_F(FanoutTest, AnOutputFileThatCannotBeWrittenIsInTheTable) {
  const std::filesystem::path out = dir_->path() / "out-blocked";
  std::filesystem::create_directories(out / "fan-1.stdout");
  std::vector<std::string> args = runArgs({"fan-1"});
  args.insert(args.begin() + 1, {"--out", out.string()});
  const Outcome o = ctl(args);
  EXPECT_EQ(o.code, 1) << o.err;
  const std::string row = linesOf(o.out, "fan-1 ");
  EXPECT_EQ(row.rfind("fan-1 0 ", 0), 0u) << o.out;
  EXPECT_NE(row.find("cannot write " + (out / "fan-1.stdout").string()), std::string::npos)
      << o.out;
  EXPECT_EQ(readFile(out / "fan-1.stderr"), "err of fan-1\n");
}

// What one agent account can publish on its own topics costs the control side only that
// message: a 5 MiB retained status and a 5 MiB result in the middle of a fan-out are passed over
// and said, the connection stays, and every other agent's outcome still comes.
TEST_F(FanoutTest, OversizedMessagesCostOnlyThemselves) {
  MqttCli cli(*broker_);
  const std::string big(5 << 20, 's');
  cli.publish("tova/fan-big/status", big, 1, true);
  const std::regex droppedStatus("tova-ctl: message of [0-9]+ bytes from fan-big dropped\n");

  const Outcome st = ctl({"status"});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_NE(st.out.find("fan-1 "), std::string::npos) << st.out;
  EXPECT_TRUE(std::regex_search(st.err, droppedStatus)) << st.err;

  std::thread noise([&] {
    std::this_thread::sleep_for(1500ms);
    cli.publish("tova/fan-2/res", big, 1, false);
  });
  const Outcome o =
      ctl({"run", "--wait", "20", "--all", "--", "sh", "-c", "sleep 3; echo fertig"});
  noise.join();
  cli.clearRetained("tova/fan-big/status");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(masked(tableOf(o.out)),
            "AGENT EXIT  SIGNAL       MS       BYTES     NOTE\n"
            "fan-1 0     -            *        *\n"
            "fan-2 0     -            *        *\n")
      << o.out;
  // The agent whose topic it came on has it in its note.
  EXPECT_NE(o.out.find("1 message too large to take from it was dropped"), std::string::npos)
      << o.out;
  EXPECT_TRUE(std::regex_search(o.err, droppedStatus)) << o.err;
  EXPECT_TRUE(std::regex_search(
      o.err, std::regex("tova-ctl: message of [0-9]+ bytes from fan-2 dropped\n")))
      << o.err;
}

TEST_F(FanoutTest, PatternsAndAllPickTheAgentsOnline) {
  const char* const online =
      "AGENT EXIT  SIGNAL       MS       BYTES     NOTE\n"
      "fan-1 0     -            *        *\n"
      "fan-2 0     -            *        *\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string table;  // masked; empty: none
    std::string err;    // contained in standard error
  } cases[] = {
      {"a pattern", {"run", "fan-*", "--", "true"}, 0, online, ""},
      {"a pattern and a name", {"run", "fan-[2]", "fan-1", "--", "true"}, 0, online, ""},
      {"all", {"run", "--all", "--", "true"}, 0, online, ""},
      {"one agent by a pattern is still a fan-out",
       {"run", "fan-1*", "--", "true"},
       0,
       "AGENT EXIT  SIGNAL       MS       BYTES     NOTE\n"
       "fan-1 0     -            *        *\n",
       ""},
      {"a pattern without a match",
       {"run", "fan-1", "buero-*", "--", "true"},
       2,
       "",
       "no online agent matches buero-*"},
      {"an offline agent does not match", {"run", "fan-3*", "--", "true"}, 2, "", "fan-3*"},
      {"nobody answers",
       {"run", "--wait", "2", "--unbound", "fan-3", "ghost", "--", "true"},
       125,
       "AGENT EXIT  SIGNAL       MS       BYTES     NOTE\n"
       "fan-3 -     -            -        0         no answer\n"
       "ghost -     -            -        0         no answer\n",
       "tova-ctl: warning: 2 agents get the command unbound, as their status names no session\n"},
      {"agents without a session are not sent it",
       {"run", "--wait", "2", "fan-1", "fan-3", "ghost", "--", "true"},
       1,
       "AGENT EXIT  SIGNAL       MS       BYTES     NOTE\n"
       "fan-1 0     -            *        *\n"
       "fan-3 -     -            -        0         not sent: " +
           std::string(control::kNotBound) +
           "\n"
           "ghost -     -            -        0         not sent: " +
           control::kNotBound + "\n",
       "2 agents were not sent the command, as their status names no session; --unbound sends "
       "it anyway\n"},
      {"none of them has a session",
       {"run", "--wait", "2", "fan-3", "ghost", "--", "true"},
       2,
       "",
       "2 agents were not sent the command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = ctl(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    if (!c.table.empty()) {
      EXPECT_EQ(masked(tableOf(o.out)), c.table) << o.out;
    }
    if (!c.err.empty()) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }
  // One plain target is a single run, as ever: no prefix, no table, the remote exit code.
  const Outcome single = ctl(runArgs({"fan-2"}));
  EXPECT_EQ(single.code, 3) << single.err;
  EXPECT_EQ(single.out, "out of fan-2\npartial");
  EXPECT_EQ(single.err, "err of fan-2\n");
}

// On a terminal the lines are rendered as a single run renders them, and a counter shows
// progress; its line is taken away before output and at the end.
TEST_F(FanoutTest, OnATerminalLinesAreRenderedAndProgressShown) {
  const Outcome o = ctl(runArgs({"fan-1", "fan-2"}), "ctl", true);
  const std::string& terminal = o.err;  // everything written to the terminal
  EXPECT_EQ(o.code, 1) << terminal;
  EXPECT_NE(terminal.find("fan-1: bin^A\xc3\xbc"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find('\x01'), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("2/2 done, 1 failed"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("fan-2 3 "), std::string::npos) << terminal;
}

// What the engine hands a recorder: each command before it is published, then its results in
// order, the missing answer, one flush; with parallel 1 the next command only after the last
// ended. A recorder that fails throughout is reported once and changes nothing else.
class ListRecorder : public control::Recorder {
 public:
  explicit ListRecorder(bool fail) : fail_(fail) {}
  base::Status sent(const proto::Command& cmd, std::string_view fp) override {
    return note("sent " + cmd.Agent + (fp.size() == 64 ? "" : " without fingerprint"));
  }
  base::Status result(std::string_view agent, const proto::Result& r) override {
    return note("result " + std::string(agent) +
                (r.Done ? " final " + std::to_string(r.Exit) : " " + std::to_string(r.Seq)));
  }
  base::Status noAnswer(std::string_view agent, std::string_view) override {
    return note("no answer " + std::string(agent));
  }
  base::Status flush() override { return note("flush"); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  base::Status note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (fail_) return base::Error("disk full");
    return {};
  }
  std::mutex mu_;
  bool fail_;
  std::vector<std::string> calls_;
};

TEST_F(FanoutTest, TheEngineRecordsWhatItSendsAndReceives) {
  auto client = engineClient("fanout-engine-test");
  ASSERT_TRUE(client);
  std::optional<ctl::SigningKey> key;
  const control::FanoutSettings settings = engineSettings(*client, key);
  ASSERT_TRUE(key);
  auto found = control::discoverAgents(*client, "tova", {});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->online(), (std::vector<std::string>{"fan-1", "fan-2"}));

  // The recorder's calls, each agent's run of chunk results (numbered 0, 1, ... in order; how
  // the agent cut its output into chunks varies) shown as one.
  auto compressed = [](const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    std::string agent;
    int next = 0;
    for (const std::string& c : calls) {
      if (c.starts_with("result ") && c.find(" final ") == std::string::npos) {
        const auto blank = c.rfind(' ');
        const std::string who = c.substr(7, blank - 7);
        const int seq = std::stoi(c.substr(blank + 1));
        if (who != agent) {
          agent = who;
          next = 0;
          out.push_back("result " + who + " chunks");
        }
        if (seq != next++) out.push_back(c + " out of order");
        continue;
      }
      agent.clear();
      out.push_back(c);
    }
    return out;
  };
  const std::vector<std::string> want = {
      "sent fan-2", "result fan-2 chunks", "result fan-2 final 3", "sent ghost", "no answer ghost",
      "sent fan-1", "result fan-1 chunks", "result fan-1 final 0", "flush"};
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "a failing recorder" : "a recorder");
    ListRecorder recorder(fail);
    control::FanoutSettings fs = settings;
    fs.parallel = 1;
    fs.wait = 2s;
    fs.keyFingerprint = key->fingerprint();
    fs.recorder = &recorder;
    std::vector<std::string> events;  // output events of one agent in a row shown as one
    std::map<std::string, std::string> streams;
    int recorderErrors = 0;
    control::FanoutEvents ev;
    ev.output = [&](const std::string& agent, const proto::Result& r) {
      streams[agent + " " + r.Stream] += r.Data;
      if (events.empty() || events.back() != agent + " output") events.push_back(agent + " output");
    };
    std::map<std::string, std::string> sentIds;
    ev.sent = [&](const proto::Command& c) {
      events.push_back(c.Agent + " sent");
      sentIds[c.Agent] = c.ID;
      EXPECT_EQ(c.Argv, kCommand);
    };
    ev.final = [&](const control::AgentOutcome& a) { events.push_back(a.agent + " final"); };
    ev.noAnswer = [&](const control::AgentOutcome& a) { events.push_back(a.agent + " silent"); };
    ev.recorderFailed = [&](const base::Error& e) {
      ++recorderErrors;
      EXPECT_EQ(e.text(), "disk full");
    };
    proto::Command cmd;
    cmd.Argv = kCommand;
    auto outcomes = control::fanOut(*client, cmd, {"fan-2", "ghost", "fan-1", "fan-2"}, fs, ev);
    ASSERT_TRUE(outcomes);
    ASSERT_EQ(outcomes->size(), 3u);  // the repeated fan-2 once
    EXPECT_EQ((*outcomes)[0].final->Exit, 3);
    EXPECT_FALSE((*outcomes)[1].answered());
    EXPECT_EQ((*outcomes)[2].bytes,
              std::string("out of fan-1\nerr of fan-1\nbin\x01\xc3\xbc\r\nary\npartial").size());
    EXPECT_EQ(compressed(recorder.calls()), want);
    EXPECT_EQ(events, (std::vector<std::string>{"fan-2 sent", "fan-2 output", "fan-2 final",
                                                "ghost sent", "ghost silent", "fan-1 sent",
                                                "fan-1 output", "fan-1 final"}));
    for (const control::AgentOutcome& a : *outcomes) EXPECT_EQ(sentIds[a.agent], a.id);
    EXPECT_EQ(streams, (std::map<std::string, std::string>{
                           {"fan-1 stdout", "out of fan-1\nbin\x01\xc3\xbc\r\nary\npartial"},
                           {"fan-1 stderr", "err of fan-1\n"},
                           {"fan-2 stdout", "out of fan-2\npartial"},
                           {"fan-2 stderr", "err of fan-2\n"}}));
    EXPECT_EQ(recorderErrors, fail ? 1 : 0);
  }
  client->disconnect(500ms);
}

// Runs at once on one long-lived client (as the web console has them) each get exactly the
// results of their own commands, though the client has one handler per topic filter.
TEST_F(FanoutTest, RunsAtOnceOnOneClientEachGetTheirOwnResults) {
  auto client = engineClient("fanout-shared-client-test");
  ASSERT_TRUE(client);
  std::optional<ctl::SigningKey> key;
  const control::FanoutSettings settings = engineSettings(*client, key);
  ASSERT_TRUE(key);
  control::ResultRouter router(*client, "tova");

  struct Case {
    std::string marker;
    std::vector<std::string> agents;
  };
  // Both runs are still waiting for their results when the other subscribes; the first
  // starts with one agent, the way the command line asks for a single agent's topic.
  const std::vector<Case> cases = {
      {"first", {"fan-1"}}, {"second", {"fan-1", "fan-2"}}, {"third", {"fan-2", "fan-1"}}};
  struct Got {
    std::map<std::string, std::string> out;  // agent -> its standard output
    std::vector<control::AgentOutcome> outcomes;
    std::string error;
  };
  std::vector<Got> got(cases.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back([&, i] {
      control::FanoutSettings fs = settings;
      fs.wait = 10s;
      fs.router = &router;
      control::FanoutEvents ev;
      ev.output = [&, i](const std::string& agent, const proto::Result& r) {
        if (r.Stream == "stdout") got[i].out[agent] += r.Data;
      };
      proto::Command cmd;
      cmd.Argv = {"sh", "-c", "sleep 1; printf '%s' \"$0\"", cases[i].marker};
      auto outcomes = control::fanOut(*client, cmd, cases[i].agents, fs, ev);
      if (outcomes) {
        got[i].outcomes = std::move(*outcomes);
      } else {
        got[i].error = outcomes.error().text();
      }
    });
  }
  for (std::thread& t : runs) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].marker);
    EXPECT_EQ(got[i].error, "");
    std::map<std::string, std::string> want;
    for (const std::string& a : cases[i].agents) want[a] = cases[i].marker;
    EXPECT_EQ(got[i].out, want);
    ASSERT_EQ(got[i].outcomes.size(), cases[i].agents.size());
    for (const control::AgentOutcome& a : got[i].outcomes) {
      ASSERT_TRUE(a.final) << a.agent;
      EXPECT_EQ(a.final->Exit, 0) << a.agent;
    }
  }
  client->disconnect(500ms);
}

// Agents of one run may each get an argv of their own (a console's shell line goes through each
// agent's shell); the others get the command's.
TEST_F(FanoutTest, AnAgentsOwnArgvReplacesTheCommands) {
  auto client = engineClient("fanout-argv-test");
  ASSERT_TRUE(client);
  std::optional<ctl::SigningKey> key;
  control::FanoutSettings fs = engineSettings(*client, key);
  ASSERT_TRUE(key);

  const std::vector<std::string> common = {"printf", "%s", "common"};
  const std::vector<std::string> own = {"sh", "-c", "printf 'own of %s' \"$(cat name)\""};
  fs.wait = 10s;
  fs.argv["fan-2"] = own;
  std::map<std::string, std::vector<std::string>> sent;
  std::map<std::string, std::string> out;
  control::FanoutEvents ev;
  ev.sent = [&](const proto::Command& c) { sent[c.Agent] = c.Argv; };
  ev.output = [&](const std::string& agent, const proto::Result& r) { out[agent] += r.Data; };
  proto::Command cmd;
  cmd.Argv = common;
  auto outcomes = control::fanOut(*client, cmd, {"fan-1", "fan-2"}, fs, ev);
  ASSERT_TRUE(outcomes);
  EXPECT_EQ(sent,
            (std::map<std::string, std::vector<std::string>>{{"fan-1", common}, {"fan-2", own}}));
  EXPECT_EQ(out,
            (std::map<std::string, std::string>{{"fan-1", "common"}, {"fan-2", "own of fan-2"}}));
  client->disconnect(500ms);
}

// A run that is cancelled returns at once, whether its command is still running or not yet sent:
// it neither waits out the time limit nor sends what is left, and records no end it did not see.
TEST_F(FanoutTest, ACancelledRunReturnsAtOnce) {
  auto client = engineClient("fanout-cancel-test");
  ASSERT_TRUE(client);
  std::optional<ctl::SigningKey> key;
  control::FanoutSettings fs = engineSettings(*client, key);
  ASSERT_TRUE(key);

  ListRecorder recorder(false);
  std::atomic<bool> cancel{false};
  fs.parallel = 1;  // fan-2's command waits for fan-1's to end
  fs.wait = 60s;
  fs.recorder = &recorder;
  fs.cancel = &cancel;
  std::vector<std::string> events;
  control::FanoutEvents ev;
  ev.sent = [&](const proto::Command& c) { events.push_back(c.Agent + " sent"); };
  auto ended = [&](const control::AgentOutcome& a) { events.push_back(a.agent + " ended"); };
  ev.final = ended;
  ev.noAnswer = ended;
  ev.notSent = ended;
  proto::Command cmd;
  cmd.Argv = {"sh", "-c", "echo started; sleep 10"};
  std::thread canceller;
  ev.output = [&](const std::string& agent, const proto::Result&) {
    events.push_back(agent + " output");
    if (!canceller.joinable()) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
      });
    }
  };
  const auto start = std::chrono::steady_clock::now();
  auto outcomes = control::fanOut(*client, cmd, {"fan-1", "fan-2"}, fs, ev);
  const auto took = std::chrono::steady_clock::now() - start;
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(outcomes);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(events, (std::vector<std::string>{"fan-1 sent", "fan-1 output"}));
  ASSERT_EQ(outcomes->size(), 2u);
  for (const control::AgentOutcome& a : *outcomes) {
    EXPECT_FALSE(a.answered()) << a.agent;
    EXPECT_TRUE(a.notSent.empty()) << a.agent;
  }
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"sent fan-1 without fingerprint",
                                                        "result fan-1 0", "flush"}));
  client->disconnect(500ms);
}

// A client that may hand results over out of order could let a final result overtake the output
// before it: the engine refuses it before it sends anything.
TEST_F(FanoutTest, AClientThatDeliversOutOfOrderIsRefused) {
  mqtt::Options o;
  o.broker = broker_->url(Transport::tcp);
  o.clientId = "fanout-unordered-test";
  o.user = "ctl";
  o.password = "ctl-pw";
  auto client = std::make_shared<mqtt::Client>(o);
  auto connected = client->connect();
  ASSERT_TRUE(connected->waitFor(15s) && connected->result());
  ListRecorder recorder(false);
  control::FanoutSettings fs;
  fs.sign = [](std::string_view) -> base::Result<std::string> { return std::string(64, 's'); };
  fs.recorder = &recorder;
  proto::Command cmd;
  cmd.Argv = {"true"};
  auto outcomes = control::fanOut(*client, cmd, {"fan-1"}, fs);
  ASSERT_FALSE(outcomes);
  EXPECT_EQ(outcomes.error().text(),
            "the client must deliver messages in order, or output may come after its end");
  EXPECT_TRUE(recorder.calls().empty());
  client->disconnect(500ms);
}

// A command recorded as sent whose publishing then fails ends its record with the reason, so that
// the history does not show it running for ever.
TEST_F(FanoutTest, ACommandThatCannotBePublishedEndsItsRecord) {
  auto client = engineClient("fanout-unpublished-test");
  ASSERT_TRUE(client);
  std::optional<ctl::SigningKey> key;
  control::FanoutSettings fs = engineSettings(*client, key);
  ASSERT_TRUE(key);
  ListRecorder recorder(false);
  fs.recorder = &recorder;
  fs.wait = 10s;
  control::FanoutEvents ev;
  // Between the record and the publishing, the connection goes.
  ev.sent = [&](const proto::Command&) { client->disconnect(0ms); };
  proto::Command cmd;
  cmd.Argv = {"true"};
  auto outcomes = control::fanOut(*client, cmd, {"fan-1"}, fs, ev);
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 1u);
  EXPECT_TRUE(outcomes->front().notSent.starts_with("the command could not be published: "))
      << outcomes->front().notSent;
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"sent fan-1 without fingerprint",
                                                        "result fan-1 final -1", "flush"}));
}

// An agent that ignores the cap on output while the caller of the run is slow to take it (tova-ctl
// writing into a paused pipe, say): what waits for the run's thread stays bounded, the excess is
// dropped and counted, and the final result still ends the run.
TEST_F(FanoutTest, OutputWaitingForASlowCallerIsBounded) {
  auto client = engineClient("fanout-bound-test");
  auto flooder = engineClient("fanout-bound-flooder");  // plays the agent "fan-flood"
  ASSERT_TRUE(client && flooder);
  std::optional<ctl::SigningKey> key;
  control::FanoutSettings fs = engineSettings(*client, key);
  ASSERT_TRUE(key);

  constexpr int kChunks = 256;
  const std::string block(16 * 1024, 'f');  // 4 MiB in all, twice what may wait
  std::atomic<bool> flooded{false};
  std::thread flood;
  fs.wait = 60s;
  control::FanoutEvents ev;
  ev.sent = [&](const proto::Command& c) {
    flood = std::thread([&, id = c.ID] {
      // The run registers the command's id for its results right after this event.
      std::this_thread::sleep_for(100ms);
      std::vector<std::shared_ptr<mqtt::Token>> tokens;
      for (int i = 0; i <= kChunks; ++i) {
        proto::Result r;
        r.ID = id;
        r.Agent = "fan-flood";
        if (i < kChunks) {
          r.Seq = i;
          r.Stream = "stdout";
          r.Data = block;
        } else {
          r.Done = true;
        }
        tokens.push_back(flooder->publish("tova/fan-flood/res", 1, false, proto::WriteResult(r)));
      }
      for (auto& t : tokens) t->waitFor(30s);
      // Time for the broker to pass the last of them on.
      std::this_thread::sleep_for(1s);
      flooded = true;
    });
  };
  int outputs = 0;
  ev.output = [&](const std::string&, const proto::Result&) {
    // The caller takes the first chunk, then stalls until the whole flood has come in.
    if (++outputs == 1) {
      while (!flooded) std::this_thread::sleep_for(20ms);
    }
  };
  proto::Command cmd;
  cmd.Argv = {"anything"};
  auto outcomes = control::fanOut(*client, cmd, {"fan-flood"}, fs, ev);
  if (flood.joinable()) flood.join();
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 1u);
  const control::AgentOutcome& a = outcomes->front();
  EXPECT_TRUE(a.final.has_value());
  EXPECT_GT(a.dropped, 0);
  // No more than about 2 MiB waited, and no more than the agent's cap and a chunk was handed
  // out: the rest is the agent's fault.
  EXPECT_LE(a.bytes + static_cast<std::size_t>(a.dropped) * block.size(), kChunks * block.size());
  EXPECT_LE(a.bytes, (std::size_t{1} << 20) + block.size());
  EXPECT_TRUE(a.overCap);
  EXPECT_TRUE(a.final && a.final->Truncated);
  EXPECT_EQ(control::engineNote(a), "sent more than its 1 MiB cap");
  client->disconnect(500ms);
  flooder->disconnect(500ms);
}

// A sanitizer's shadow memory grows with what the program touches: resident memory says
// nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// RSS of this process in KiB, or -1.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Many agents' output while the run's caller is slow (a slow disk under the history holds the
// run alike): what waits in this process stays bounded, as the results that wait for the run
// hold the client's delivery and the client stops reading from the broker, which keeps the
// rest. Nothing is dropped: once the caller goes on, every byte arrives.
TEST_F(FanoutTest, ASlowCallerHoldsTheBrokerConnectionInsteadOfTheMemory) {
  auto client = engineClient("fanout-hold-test");
  auto flooder = engineClient("fanout-hold-flooder");  // plays the agents
  ASSERT_TRUE(client && flooder);
  std::optional<ctl::SigningKey> key;
  control::FanoutSettings fs = engineSettings(*client, key);
  ASSERT_TRUE(key);

  constexpr int kHeldAgents = 24;
  constexpr int kChunks = 16;
  const std::string block(64 * 1024, 'h');  // 1 MiB per agent, 24 MiB in all
  std::vector<std::string> agents;
  for (int i = 0; i < kHeldAgents; ++i) agents.push_back("fan-hold-" + std::to_string(i));
  std::map<std::string, std::string> ids;
  std::atomic<bool> flooded{false};
  std::thread flood;
  long before = 0, held = 0;
  fs.wait = 60s;
  control::FanoutEvents ev;
  ev.sent = [&](const proto::Command& c) {
    ids[c.Agent] = c.ID;
    if (ids.size() < kHeldAgents) return;
    before = residentKiB();
    flood = std::thread([&, ids] {
      std::this_thread::sleep_for(100ms);  // the last command's id is registered after this
      // One at a time, so that the flood holds hardly any memory here itself.
      for (const auto& [agent, id] : ids) {
        for (int i = 0; i <= kChunks; ++i) {
          proto::Result r;
          r.ID = id;
          r.Agent = agent;
          if (i < kChunks) {
            r.Seq = i;
            r.Stream = "stdout";
            r.Data = block;
          } else {
            r.Done = true;
          }
          flooder->publish("tova/" + agent + "/res", 1, false, proto::WriteResult(r))
              ->waitFor(30s);
        }
      }
      std::this_thread::sleep_for(1s);  // for the broker to pass on what it may
      held = residentKiB();
      flooded = true;
    });
  };
  std::map<std::string, std::size_t> bytes;
  ev.output = [&](const std::string& agent, const proto::Result& chunk) {
    bytes[agent] += chunk.Data.size();
    // The caller takes the first chunk, then stalls until the whole flood has been published.
    if (bytes.size() == 1 && bytes[agent] == chunk.Data.size()) {
      while (!flooded) std::this_thread::sleep_for(20ms);
    }
  };
  proto::Command cmd;
  cmd.Argv = {"anything"};
  auto outcomes = control::fanOut(*client, cmd, agents, fs, ev);
  if (flood.joinable()) flood.join();
  ASSERT_TRUE(outcomes);
  for (const control::AgentOutcome& a : *outcomes) {
    EXPECT_TRUE(a.final.has_value()) << a.agent;
    EXPECT_EQ(a.dropped, 0) << a.agent;
    EXPECT_EQ(a.bytes, kChunks * block.size()) << a.agent;
  }
  // 4 MiB wait for the run, 64 messages in the client, a little in sockets; without the hold
  // all 24 MiB would.
  std::printf("resident while the caller stalled: %ld KiB more than before the flood\n",
              held - before);
  if (!kSanitized) {
    EXPECT_LT(held - before, 16 * 1024);
  }
  client->disconnect(500ms);
  flooder->disconnect(500ms);
}

// Only the control side's connection goes (its account is disabled for 2 s) while an agent's
// output goes on: the engine's client reconnects and the run goes on. With a clean session the
// results published meanwhile go to nobody, and the run says how many chunks it lost; with a
// session kept on the broker (as tova-ctl keeps it) they are kept for it and all arrive.
TEST_F(FanoutTest, ResultsPublishedWhileTheControlSideIsAway) {
  const struct {
    const char* name;
    bool cleanSession;
  } cases[] = {{"clean session", true}, {"session kept", false}};
  broker_->addClient("ctl-away", "away-pw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt::Options o;
    o.broker = broker_->url(Transport::tcp);
    o.clientId = std::string("fanout-away-") + (c.cleanSession ? "clean" : "kept");
    o.orderedDelivery = true;
    o.user = "ctl-away";
    o.password = "away-pw";
    o.cleanSession = c.cleanSession;
    o.reconnect = mqtt::Options::Reconnect{.first = 200ms, .max = 1s};
    auto client = std::make_shared<mqtt::Client>(o);
    auto connected = client->connect();
    ASSERT_TRUE(connected->waitFor(15s) && connected->result());
    std::optional<ctl::SigningKey> key;
    control::FanoutSettings fs = engineSettings(*client, key);
    ASSERT_TRUE(key);
    fs.wait = 30s;
    std::thread away;
    int ups = 0, downs = 0;
    control::FanoutEvents ev;
    ev.sent = [&](const proto::Command&) {
      away = std::thread([&] {
        std::this_thread::sleep_for(1s);
        broker_->disableClient("ctl-away");
        std::this_thread::sleep_for(2s);
        broker_->enableClient("ctl-away");
      });
    };
    ev.connection = [&](bool up) { ++(up ? ups : downs); };
    std::string out;
    ev.output = [&](const std::string&, const proto::Result& r) { out += r.Data; };
    proto::Command cmd;
    cmd.Argv = {"sh", "-c",
                "i=1; while [ $i -le 100 ]; do echo \"line $i\"; i=$((i+1)); sleep 0.05; done"};
    auto outcomes = control::fanOut(*client, cmd, {"fan-1"}, fs, ev);
    if (away.joinable()) away.join();
    ASSERT_TRUE(outcomes);
    const control::AgentOutcome& a = outcomes->front();
    ASSERT_TRUE(a.final) << control::summaryTable(*outcomes);
    EXPECT_EQ(a.final->Chunks, 100);
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);
    std::size_t lines = 0;
    for (char ch : out) lines += ch == '\n' ? 1 : 0;
    std::printf("%s: %zu of 100 lines arrived, %lld chunks reported lost\n", c.name, lines,
                static_cast<long long>(a.chunksLost));
    EXPECT_EQ(static_cast<std::int64_t>(lines) + a.chunksLost, 100);
    if (c.cleanSession) {
      EXPECT_GT(a.chunksLost, 0);
      EXPECT_EQ(control::fanoutExitCode(*outcomes), 1);
    } else {
      EXPECT_EQ(a.chunksLost, 0);
      EXPECT_EQ(control::fanoutExitCode(*outcomes), 0);
    }
    client->disconnect(500ms);
  }
}

// An agent (anyone with an agent's account) that sends 4 MiB for one command: tova-ctl drops what
// lies beyond the agent's cap and a chunk, and says it is the agent's fault in the table and in
// the history, which marks the output truncated (and keeps its own 1 MiB of it).
TEST_F(FanoutTest, AnAgentOverTheCapIsCaughtHere) {
  auto hostile = engineClient("fanout-hostile");  // plays the agent "fan-hostile"
  ASSERT_TRUE(hostile);
  proto::Status st;
  st.Agent = "fan-hostile";
  st.State = "online";
  st.Session = "run-of-fan-hostile";
  st.Ts = 1;
  ASSERT_TRUE(hostile->publish("tova/fan-hostile/status", 1, true, proto::WriteStatus(st))
                  ->waitFor(10s));
  auto sub = hostile->subscribe("tova/fan-hostile/cmd", 1, [](mqtt::Client& c,
                                                               const mqtt::Message& m) {
    auto env = proto::ReadEnvelope(m.payload);
    if (!env) return;
    auto cmd = proto::ReadCommand(env->Payload);
    if (!cmd) return;
    for (int i = 0; i <= 256; ++i) {
      proto::Result r;
      r.ID = cmd->ID;
      r.Agent = "fan-hostile";
      if (i < 256) {
        r.Seq = i;
        r.Stream = "stdout";
        r.Data = std::string(16 * 1024, 'h');
      } else {
        r.Done = true;
        r.Chunks = 256;
      }
      c.publish("tova/fan-hostile/res", 1, false, proto::WriteResult(r));
    }
  });
  ASSERT_TRUE(sub->waitFor(10s) && sub->result());
  const std::filesystem::path history = dir_->path() / "hostile.sqlite";
  ChildProcess run(TOVA_CTL_PATH,
                   {.args = {"run", "--wait", "20", "fan-hostile", "fan-1", "--", "true"},
                    .env = {{"TOVA_CTL_BROKER", broker_->url(Transport::tcp)},
                            {"TOVA_CTL_KEY", (dir_->path() / "tova-ctl.key").string()},
                            {"TOVA_CTL_USER", "ctl"},
                            {"TOVA_CTL_PASS", "ctl-pw"},
                            {"TOVA_CTL_HISTORY", history.string()}}});
  EXPECT_EQ(run.waitExit(30s), 1) << run.describe();
  const std::string table = tableOf(run.text(Stream::out));
  // 65 chunks of 16 KiB pass: the 66th would go beyond 1 MiB and a chunk.
  EXPECT_NE(table.find("fan-hostile 0     -            0        1064960   sent more than its 1 "
                       "MiB cap\n"),
            std::string::npos)
      << table;
  EXPECT_NE(run.text(Stream::err).find("fan-hostile: sent more than its 1 MiB cap"),
            std::string::npos);
  ChildProcess rows("/usr/bin/sqlite3",
                    {.args = {history.string(),
                              "SELECT truncated, error, (SELECT sum(length(data)) FROM output "
                              "WHERE command = commands.rowid) FROM commands WHERE agent = "
                              "'fan-hostile'"}});
  EXPECT_EQ(rows.waitExit(10s), 0) << rows.describe();
  EXPECT_EQ(rows.text(Stream::out), "1|sent more than its 1 MiB cap|1048576\n");
  hostile->publish("tova/fan-hostile/status", 1, true, "")->waitFor(10s);
  hostile->disconnect(500ms);
}

// Two agents on one account (a session code used twice): the run that the command is not bound
// to refuses it at once. That refusal stands only when the run it is bound to says nothing
// within the wait; its answer, when it comes, is the outcome.
TEST_F(FanoutTest, AnotherRunsRefusalIsNotTheOutcome) {
  auto twin = engineClient("fanout-twin");  // plays both runs of the agent "fan-twin"
  ASSERT_TRUE(twin);
  proto::Status st;
  st.Agent = "fan-twin";
  st.State = "online";
  st.Session = "run-of-fan-twin";
  st.Ts = 1;
  ASSERT_TRUE(twin->publish("tova/fan-twin/status", 1, true, proto::WriteStatus(st))->waitFor(10s));
  std::atomic<bool> bothAnswer{false};
  auto sub = twin->subscribe("tova/fan-twin/cmd", 1, [&](mqtt::Client& c, const mqtt::Message& m) {
    auto env = proto::ReadEnvelope(m.payload);
    if (!env) return;
    auto cmd = proto::ReadCommand(env->Payload);
    if (!cmd) return;
    proto::Result refused;
    refused.ID = cmd->ID;
    refused.Agent = "fan-twin";
    refused.Done = true;
    refused.Exit = -1;
    refused.Err = "auftrag gilt einer anderen sitzung";
    c.publish("tova/fan-twin/res", 1, false, proto::WriteResult(refused));
    if (!bothAnswer) return;
    std::this_thread::sleep_for(300ms);
    proto::Result out;
    out.ID = cmd->ID;
    out.Agent = "fan-twin";
    out.Stream = "stdout";
    out.Data = "ran here\n";
    c.publish("tova/fan-twin/res", 1, false, proto::WriteResult(out));
    proto::Result done;
    done.ID = cmd->ID;
    done.Agent = "fan-twin";
    done.Seq = 1;
    done.Done = true;
    done.Chunks = 1;
    c.publish("tova/fan-twin/res", 1, false, proto::WriteResult(done));
  });
  ASSERT_TRUE(sub->waitFor(10s) && sub->result());
  const struct {
    bool bothAnswer;
    int exit;
    const char* out;
  } cases[] = {{true, 0, "ran here\n"}, {false, 122, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bothAnswer ? "the bound run answers too" : "only the refusal");
    bothAnswer = c.bothAnswer;
    ChildProcess run(TOVA_CTL_PATH,
                     {.args = {"run", "--wait", "3", "fan-twin", "--", "true"},
                      .env = {{"TOVA_CTL_BROKER", broker_->url(Transport::tcp)},
                              {"TOVA_CTL_KEY", (dir_->path() / "tova-ctl.key").string()},
                              {"TOVA_CTL_USER", "ctl"},
                              {"TOVA_CTL_PASS", "ctl-pw"},
                              {"TOVA_CTL_HISTORY", "off"}}});
    EXPECT_EQ(run.waitExit(30s), c.exit) << run.describe();
    EXPECT_EQ(run.text(Stream::out), c.out);
    EXPECT_NE(run.text(Stream::err).find("a second agent on this account refused it"),
              std::string::npos)
        << run.describe();
  }
  twin->publish("tova/fan-twin/status", 1, true, "")->waitFor(10s);
  twin->disconnect(500ms);
}

// On mosquitto the probe ends the listening once the retained statuses are in, not a quiet time:
// with a quiet time of 10 s it still returns at once, with every status. Where the probe cannot
// vouch for a known agent whose status never comes, the quiet time still applies.
TEST_F(FanoutTest, DiscoveryEndsAtTheProbe) {
  auto client = engineClient("fanout-probe");
  ASSERT_TRUE(client);
  const struct {
    const char* name;
    std::vector<std::string> known;
    bool quick;
  } cases[] = {
      {"wildcard", {}, true},
      {"wildcard and known agents", {"fan-1", "fan-3"}, true},
      {"a known agent without a status", {"fan-1", "fan-none"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto found = control::discoverAgents(*client, "tova", c.known,
                                         {.quiet = 3s, .limit = 20s});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(found) << found.error().text();
    for (const char* agent : {"fan-1", "fan-2", "fan-3"}) {
      EXPECT_TRUE(found->byAgent.contains(agent)) << agent;
    }
    if (c.quick) {
      EXPECT_LT(took, 1500ms);
    } else {
      EXPECT_GE(took, 3s);
    }
  }
  client->disconnect(500ms);
}

// Where the wildcard brings no statuses, the agents named in --agents FILE are found by their
// own topics: by status, and by run --all.
TEST_F(FanoutTest, KnownAgentsAreFoundByTheirOwnTopics) {
  const std::string file = (dir_->path() / "agents").string();
  const Outcome status = ctl({"status", "--agents", file}, "narrow");
  EXPECT_EQ(status.code, 0) << status.err;
  for (const char* want : {"fan-1  ", "fan-2  ", "fan-3  "}) {
    EXPECT_NE(status.out.find(want), std::string::npos) << status.out;
  }
  EXPECT_EQ(status.out.find("AGENT "), 0u) << status.out;

  const Outcome all = ctl({"run", "--agents", file, "--all", "--", "true"}, "narrow");
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(masked(tableOf(all.out)),
            "AGENT EXIT  SIGNAL       MS       BYTES     NOTE\n"
            "fan-1 0     -            *        *\n"
            "fan-2 0     -            *        *\n")
      << all.out;

  // Without the file that account finds nobody.
  const Outcome blind = ctl({"status"}, "narrow");
  EXPECT_EQ(blind.code, 126) << blind.err;
  EXPECT_NE(blind.err.find("the broker refuses the status topics"), std::string::npos) << blind.err;
  const Outcome blindRun = ctl({"run", "--all", "--", "true"}, "narrow");
  EXPECT_EQ(blindRun.code, 126) << blindRun.err;

  // A broken file is named with its line.
  writeFile(dir_->path() / "bad-agents", "fan-1\nfan/2\n");
  const Outcome bad = ctl({"status", "--agents", (dir_->path() / "bad-agents").string()}, "narrow");
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("bad-agents:2: "), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace itest
