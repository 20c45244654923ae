// What the control side can rely on across starts, broker restarts and outages: a command sent
// the moment the agent shows "online" is heard, a refused subscription never shows "online", and
// (below) results of commands that run through an outage still arrive.
//
// The control side here is our MQTT client with the test signer. It tolerates results that come
// twice: after a reconnect the agent sends again what the broker had not acknowledged.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_process.h"
#include "base/random.h"
#include "broker_fixture.h"
#include "kit.h"
#include "mqtt/client.h"
#include "proto/proto.h"
#include "result_log.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 15s;
const std::string kPrefix = "tova";

// The control side for one agent: watches its status and results, and signs and sends commands.
// With sendOnOnline it sends a short command from the handler the moment an "online" status
// arrives, as an operator's tool that waits for the agent does.
class Control {
 public:
  Control(const Mosquitto& broker, const Signer& signer, std::string agent, bool sendOnOnline)
      : state_(std::make_shared<State>()) {
    state_->signer = &signer;
    state_->agent = std::move(agent);
    state_->sendOnOnline = sendOnOnline;
    mqtt::Options o;
    o.broker = broker.url(Transport::tcp);
    o.clientId = "ctl-" + base::randHex(8);
    // Results in their order of arrival: the chunks sent before a final result are in when it is.
    o.orderedDelivery = true;
    client_ = std::make_shared<mqtt::Client>(std::move(o));
    connect();
  }
  ~Control() { client_->disconnect(1000ms); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Connects (again, after a broker restart) and subscribes to status and results.
  void connect() {
    const auto end = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      std::shared_ptr<mqtt::Token> t = client_->connect();
      if (t->waitFor(kWait) && t->result()) break;
      // The client may not have noticed the loss of the old connection yet.
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("control: no connect");
      std::this_thread::sleep_for(50ms);
    }
    auto state = state_;
    check(client_->subscribe(
              proto::TopicRes(kPrefix, state->agent), 1,
              [state](mqtt::Client&, const mqtt::Message& m) { state->results.add(m.payload); }),
          "subscribe results");
    check(client_->subscribe(proto::TopicStatus(kPrefix, state->agent), 1,
                             [state](mqtt::Client& c, const mqtt::Message& m) {
                               base::Result<proto::Status> s = proto::ReadStatus(m.payload);
                               if (!s || s->State != "online" || !state->sendOnOnline) return;
                               state->sendCommand(c, {"echo", "gehört"});
                             }),
          "subscribe status");
  }

  std::string send(std::vector<std::string> argv, std::int64_t timeoutS = 0) {
    return state_->sendCommand(*client_, std::move(argv), timeoutS);
  }
  // The IDs of the commands sent so far, in the order of sending.
  std::vector<std::string> sent() const {
    std::lock_guard lock(state_->mu);
    return state_->sent;
  }
  ResultLog& results() { return state_->results; }

 private:
  struct State {
    const Signer* signer = nullptr;
    std::string agent;
    bool sendOnOnline = false;
    ResultLog results;
    mutable std::mutex mu;  // guards sent
    std::vector<std::string> sent;

    std::string sendCommand(mqtt::Client& c, std::vector<std::string> argv,
                            std::int64_t timeoutS = 0) {
      proto::Command cmd = newCommand(agent, std::move(argv));
      cmd.TimeoutS = timeoutS;
      {
        std::lock_guard lock(mu);
        sent.push_back(cmd.ID);
      }
      c.publish(proto::TopicCmd(kPrefix, agent), 1, false, signer->envelope(cmd));
      return cmd.ID;
    }
  };

  static void check(const std::shared_ptr<mqtt::Token>& t, const char* what) {
    if (!t->waitFor(kWait)) throw std::runtime_error(std::string(what) + ": no answer");
    if (base::Status st = t->result(); !st) {
      throw std::runtime_error(std::string(what) + ": " + st.error().text());
    }
  }

  std::shared_ptr<State> state_;  // shared with the handlers, which may outlive this object
  std::shared_ptr<mqtt::Client> client_;
};

// How often needle occurs in the agent's console.
std::size_t occurrences(const ChildProcess& p, const std::string& needle) {
  const std::string text = p.text();
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Waits until needle occurs in the agent's console more than `after` times.
bool waitConsole(const ChildProcess& p, const std::string& needle, Duration timeout,
                 std::size_t after = 0) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (occurrences(p, needle) <= after) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<ChildProcess> startAgent(const Mosquitto& broker, const Signer& signer,
                                         const std::string& name) {
  return launchAgent(broker, signer, name, "pw-" + name);
}

// Every PUBLISH of an agent client on its status topic in the broker's log: "" when each came
// after the SUBACK of that connection, else a description of the first that did not.
std::string statusBeforeSuback(const std::string& log) {
  std::map<std::string, bool> subscribed;  // client identifier -> SUBACK sent on this connection
  // The client identifier that follows marker in line, up to the next blank or parenthesis.
  const auto clientAfter = [](const std::string& line, const std::string& marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + marker.size();
    return line.substr(from, line.find_first_of(" (", from) - from);
  };
  std::istringstream in(log);
  int publishes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("New client connected from ") != std::string::npos) {
      subscribed[clientAfter(line, " as ")] = false;
    } else if (const std::string acked = clientAfter(line, "Sending SUBACK to "); !acked.empty()) {
      subscribed[acked] = true;
    } else if (const std::string from = clientAfter(line, "Received PUBLISH from ");
               from.rfind("tova-agent-", 0) == 0 && line.find("/status'") != std::string::npos) {
      ++publishes;
      if (!subscribed[from]) return "status published before the SUBACK: " + line;
    }
  }
  return publishes > 0 ? "" : "no status publish of an agent in the log";
}

// ---- "online" means listening.

// A command sent from the status handler the instant "online" arrives is run, over several agent
// starts and broker restarts; and in the broker's log no agent publishes its status before its
// command subscription was granted.
TEST(OutageTest, CommandSentAtOnlineIsHeard) {
  Mosquitto broker;
  Signer signer;
  const std::string name = "pc-online";
  Control control(broker, signer, name, /*sendOnOnline=*/true);

  std::size_t expected = 0;
  const auto allDone = [&] {
    const std::vector<std::string> ids = control.sent();
    for (const std::string& id : ids) {
      if (!control.results().waitFinal(id, 1, kWait)) return "no final result for " + id;
    }
    return std::string();
  };

  // Agent starts: each one goes online once.
  for (int round = 0; round < 3; ++round) {
    auto p = startAgent(broker, signer, name);
    ASSERT_TRUE(p->waitForLine(kReadyLine, kWait)) << p->describe();
    ++expected;
    ASSERT_TRUE(p->waitForLine("» [", kWait)) << "round " << round << "\n" << p->describe();
    EXPECT_EQ(allDone(), "") << p->describe();
    p->sendSignal(SIGTERM);
    ASSERT_EQ(p->waitExit(kWait), 0) << p->describe();
  }

  // Broker restarts under one agent: it goes online again after each reconnect.
  auto p = startAgent(broker, signer, name);
  ASSERT_TRUE(p->waitForLine(kReadyLine, kWait)) << p->describe();
  ++expected;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(p->waitForLine("» [", kWait)) << "restart " << round << "\n" << p->describe();
    ASSERT_EQ(allDone(), "") << p->describe();
    broker.stop();
    ASSERT_TRUE(p->waitForLine("Verbindung verloren: ", kWait)) << p->describe();
    broker.start();
    control.connect();
    ASSERT_TRUE(p->waitForLine(kReadyLine, 40s)) << p->describe();
    ++expected;
  }
  ASSERT_TRUE(p->waitForLine("» [", kWait)) << p->describe();
  EXPECT_EQ(allDone(), "") << p->describe();
  EXPECT_GE(control.sent().size(), expected);
  EXPECT_EQ(statusBeforeSuback(broker.log()), "");
  p->sendSignal(SIGTERM);
  EXPECT_EQ(p->waitExit(kWait), 0) << p->describe();
}

// A refused command subscription ends the session without the agent ever showing "online".
TEST(OutageTest, RefusedSubscriptionNeverShowsOnline) {
  BrokerOptions options;
  options.auth = Auth::dynsec;
  Mosquitto broker(options);
  Signer signer;
  const std::string name = "pc-deny";
  broker.addClient(name, "pw-" + name);
  broker.denySubscribe(name, proto::TopicCmd(kPrefix, name));
  MqttCli cli(broker);
  auto statuses = cli.subscribe(proto::TopicStatus(kPrefix, name));

  auto p = startAgent(broker, signer, name);
  ASSERT_EQ(p->waitExit(kWait), 1) << p->describe();
  // Every status up to the offline status of the shutdown.
  std::vector<std::string> seen;
  while (std::optional<Message> m = statuses->next(kWait)) {
    seen.push_back(m->payload);
    if (m->payload.find("\"state\":\"offline\"") != std::string::npos) break;
  }
  ASSERT_FALSE(seen.empty()) << broker.log();
  EXPECT_NE(seen.back().find("\"state\":\"offline\""), std::string::npos) << seen.back();
  for (const std::string& s : seen) EXPECT_EQ(s.find("\"online\""), std::string::npos) << s;
  EXPECT_EQ(statusBeforeSuback(broker.log()), "");
}

// ---- Results across an outage.

// A command streams output while the broker restarts: what it writes while the connection is
// down, and its final result, reach the control side after the reconnect, every chunk at least
// once and in one sequence without gaps.
TEST(OutageTest, ResultsMadeDuringAnOutageArriveAfterTheReconnect) {
  Mosquitto broker;
  Signer signer;
  const std::string name = "pc-outage";
  Control control(broker, signer, name, /*sendOnOnline=*/false);
  auto p = startAgent(broker, signer, name);
  ASSERT_TRUE(p->waitForLine(kReadyLine, kWait)) << p->describe();

  // One line, then (once the gate file exists) many lines on stdout, one on stderr, exit code 3.
  const std::filesystem::path gate = broker.dir() / "outage-gate";
  const std::string script = "echo vorher; while [ ! -e '" + gate.string() +
                             "' ]; do sleep 0.05; done; seq 1 30000; echo nachher >&2; exit 3";
  const std::string id = control.send({"sh", "-c", script}, 120);
  ASSERT_TRUE(control.results().waitChunks(id, 1, kWait)) << p->describe();

  broker.stop();
  ASSERT_TRUE(waitConsole(*p, "Verbindung verloren: ", kWait)) << p->describe();
  std::ofstream(gate).put('x');
  // The command ends while the broker is down. Then a reconnect attempt fails; the next one
  // comes at least 4 s later, after the control side is back.
  ASSERT_TRUE(waitConsole(*p, "← [", kWait)) << p->describe();
  const std::string retry = "neuer Versuch fehlgeschlagen: ";
  ASSERT_TRUE(waitConsole(*p, retry, 40s, occurrences(*p, retry))) << p->describe();
  broker.start();
  control.connect();
  ASSERT_TRUE(p->waitForLine(kReadyLine, 40s)) << p->describe();

  ASSERT_TRUE(control.results().waitFinal(id, 1, kWait)) << p->describe();
  const std::optional<proto::Result> final = control.results().final(id);
  EXPECT_EQ(final->Exit, 3);
  const std::map<std::int64_t, proto::Result> chunks = control.results().chunks(id);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.rbegin()->first + 1, static_cast<std::int64_t>(chunks.size()))
      << "a gap in the chunk numbers";
  std::string out;
  std::string err;
  for (const auto& [seq, r] : chunks) (r.Stream == "stdout" ? out : err) += r.Data;
  std::string expected = "vorher\n";
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_TRUE(out == expected) << "stdout: " << out.size() << " bytes of " << expected.size();
  EXPECT_EQ(err, "nachher\n");

  p->sendSignal(SIGTERM);
  EXPECT_EQ(p->waitExit(kWait), 0) << p->describe();
}

// ---- tova-ctl across broker outages: its connection comes back by itself, the runs go on, and
// what cannot be known is said as such.

class CtlOutageTest : public ::testing::Test {
 protected:
  static constexpr int kAgents = 20;

  static void SetUpTestSuite() {
    // When the agents come back after a restart they send again at once what the broker had
    // not taken: for a fan-out that is far more than mosquitto's default queue of 1000 messages
    // per client holds while the control side takes them (see the README).
    broker_ =
        std::make_unique<Mosquitto>(BrokerOptions{.extraConfig = "max_queued_messages 100000\n"});
    dir_ = std::make_unique<TempDir>();
    ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", dir_->path().string()}});
    ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
    Signer unused;
    for (int i = 1; i <= kAgents; ++i) {
      auto env = agentEnv(*broker_, Transport::tcp, unused);
      env["TOVA_SIGN_PUB"] = (dir_->path() / "tova-ctl.pub").string();
      env["TOVA_USER"] = name(i);
      env["TOVA_PASS"] = "pw-" + name(i);
      agents_.push_back(std::make_unique<ChildProcess>(agentPath(), ProcessOptions{.env = env}));
    }
    for (auto& a : agents_) ASSERT_TRUE(a->waitForLine(kReadyLine, 15s)) << a->describe();
  }
  static void TearDownTestSuite() {
    agents_.clear();
    dir_.reset();
    broker_.reset();
  }

  static std::string name(int i) { return "out-" + std::to_string(i); }

  // Every agent said it is ready again (after a broker restart): each one more time than before.
  static void awaitAgentsBack(std::size_t before) {
    for (auto& a : agents_) {
      ASSERT_TRUE(waitConsole(*a, kReadyLine, 30s, before)) << a->describe();
    }
  }

  static std::unique_ptr<ChildProcess> ctl(std::vector<std::string> args) {
    std::map<std::string, std::string> env = {
        {"TOVA_CTL_BROKER", broker_->url(Transport::tcp)},
        {"TOVA_CTL_KEY", (dir_->path() / "tova-ctl.key").string()},
        {"TOVA_CTL_HISTORY", (dir_->path() / "history.sqlite").string()},
    };
    return std::make_unique<ChildProcess>(TOVA_CTL_PATH,
                                          ProcessOptions{.args = std::move(args), .env = env});
  }

  // Stops the broker once the command has reached it, and starts it again after `away`.
  static void restartBrokerAfterCommand(Duration away) {
    ASSERT_TRUE(broker_->waitForLog("/cmd'", 15s)) << broker_->log();
    std::this_thread::sleep_for(1500ms);  // output is flowing
    broker_->stop();
    std::this_thread::sleep_for(away);
    broker_->start();
  }

  static std::unique_ptr<Mosquitto> broker_;
  static std::unique_ptr<TempDir> dir_;
  static std::vector<std::unique_ptr<ChildProcess>> agents_;
};

std::unique_ptr<Mosquitto> CtlOutageTest::broker_;
std::unique_ptr<TempDir> CtlOutageTest::dir_;
std::vector<std::unique_ptr<ChildProcess>> CtlOutageTest::agents_;

// 100 lines over 5 s, one chunk each.
const std::vector<std::string> kSlowLines = {
    "sh", "-c", "i=1; while [ $i -le 100 ]; do echo \"line $i\"; i=$((i+1)); sleep 0.05; done"};

// The summary table at the end of a fan-out's output.
std::string tableOf(const std::string& out) {
  const auto at = out.find("AGENT ");
  return at == std::string::npos ? std::string() : out.substr(at);
}

std::string slowLines(const std::string& prefix) {
  std::string out;
  for (int i = 1; i <= 100; ++i) out += prefix + "line " + std::to_string(i) + "\n";
  return out;
}

// A broker restart of 3 s in the middle of the output: one agent and a fan-out to 20 get every
// byte and exit 0, and the run says once that the connection went and once that it came back.
TEST_F(CtlOutageTest, BrokerRestartInTheMiddleOfOutput) {
  for (int targets : {1, kAgents}) {
    SCOPED_TRACE(std::to_string(targets) + " agent(s)");
    const std::size_t ready = occurrences(*agents_.front(), kReadyLine);
    std::vector<std::string> args = {"run", "--wait", "30"};
    for (int i = 1; i <= targets; ++i) args.push_back(name(i));
    args.push_back("--");
    args.insert(args.end(), kSlowLines.begin(), kSlowLines.end());
    auto run = ctl(args);
    // Its threads, sampled while it runs: a fixed few, not one per agent or per outage.
    std::atomic<bool> ended{false};
    std::atomic<long> threads{0};
    std::thread sampler([&] {
      while (!ended) {
        std::ifstream in("/proc/" + std::to_string(run->pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
          if (line.rfind("Threads:", 0) == 0)
            threads = std::max(threads.load(), std::stol(line.substr(8)));
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    restartBrokerAfterCommand(3s);
    const std::optional<int> code = run->waitExit(60s);
    ended = true;
    sampler.join();
    EXPECT_LE(threads, 12);
    const std::string out = run->text(Stream::out), err = run->text(Stream::err);
    ASSERT_EQ(code, 0) << err << tableOf(out);
    if (targets == 1) {
      EXPECT_EQ(out, slowLines(""));
    } else {
      for (int i = 1; i <= targets; ++i) {
        const std::string prefix = name(i) + ": ";
        std::string mine;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
          if (line.rfind(prefix, 0) == 0) mine += line + "\n";
        }
        EXPECT_TRUE(mine == slowLines(prefix)) << name(i) << ":\n" << mine;
      }
    }
    EXPECT_EQ(occurrences(*run, "the connection to the broker was lost; reconnecting"), 1u) << err;
    EXPECT_EQ(occurrences(*run, "the connection to the broker is back"), 1u) << err;
    awaitAgentsBack(ready);
  }
}

// The broker away for longer than the wait: the outcome cannot be known, and is said so
// ("connection lost", 126), for one agent and in a fan-out's table; never "no answer".
TEST_F(CtlOutageTest, BrokerAwayLongerThanTheWait) {
  const std::vector<std::string> program = {"sh", "-c", "sleep 2; echo late"};
  std::vector<std::string> one = {"run", "--wait", "3", name(1), "--"};
  one.insert(one.end(), program.begin(), program.end());
  std::vector<std::string> two = {"run", "--wait", "3", name(2), name(3), "--"};
  two.insert(two.end(), program.begin(), program.end());
  auto count = [](const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  std::map<std::string, std::size_t> before;
  for (int i : {1, 2, 3}) before[name(i)] = count(broker_->log(), "'tova/" + name(i) + "/cmd'");
  auto single = ctl(one);
  auto many = ctl(two);
  // Each command reached the broker.
  for (int i : {1, 2, 3}) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (count(broker_->log(), "'tova/" + name(i) + "/cmd'") == before[name(i)]) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << name(i);
      std::this_thread::sleep_for(20ms);
    }
  }
  broker_->stop();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(single->waitExit(20s), 126) << single->describe();
  EXPECT_EQ(many->waitExit(20s), 126) << many->describe();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s);
  broker_->start();
  EXPECT_NE(single->text(Stream::err).find("connection lost"), std::string::npos)
      << single->describe();
  const std::string table = many->text(Stream::out);
  for (int i : {2, 3}) {
    const std::string row = name(i) + " -     -            -        0         connection lost\n";
    EXPECT_NE(table.find(row), std::string::npos) << row << table;
  }
  EXPECT_EQ(table.find("no answer"), std::string::npos) << table;
  // The history says the same, in the file itself (the listing shows only "error").
  ChildProcess history("/usr/bin/sqlite3",
                       {.args = {(dir_->path() / "history.sqlite").string(),
                                 "SELECT agent || ' ' || error FROM commands WHERE agent IN "
                                 "('out-1', 'out-2', 'out-3') ORDER BY sent_ms DESC LIMIT 3"}});
  EXPECT_EQ(history.waitExit(20s), 0) << history.describe();
  std::vector<std::string> listed = history.lines(Stream::out);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"out-1 connection lost", "out-2 connection lost",
                                              "out-3 connection lost"}));
}

// A broker that drops messages for a client that does not take them fast enough (here a queue of
// 5 beyond 1 in flight): the final result's count of chunks shows what was lost, and run
// says so and exits 1 rather than pass a cut output off as whole.
TEST(CtlQueueTest, ChunksDroppedByTheBrokerAreReported) {
  Mosquitto broker(
      BrokerOptions{.extraConfig = "max_queued_messages 5\nmax_inflight_messages 1\n"});
  TempDir dir;
  ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", dir.path().string()}});
  ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
  Signer unused;
  auto env = agentEnv(broker, Transport::tcp, unused);
  env["TOVA_SIGN_PUB"] = (dir.path() / "tova-ctl.pub").string();
  env["TOVA_USER"] = "queue-1";
  env["TOVA_PASS"] = "pw";
  ChildProcess agent(agentPath(), {.env = env});
  ASSERT_TRUE(agent.waitForLine(kReadyLine, 15s)) << agent.describe();
  // 1 MiB at once: 64 chunks of 16 KiB, far more than the broker holds for tova-ctl meanwhile.
  // The final result comes a second later, once the queue is empty again: a broker that drops
  // can drop it too, and then the run can only say "no answer".
  ChildProcess run(TOVA_CTL_PATH, {.args = {"run", "--wait", "20", "queue-1", "--", "sh", "-c",
                                            "head -c 1048576 /dev/zero | tr '\\0' a; sleep 1"},
                                   .env = {{"TOVA_CTL_BROKER", broker.url(Transport::tcp)},
                                           {"TOVA_CTL_KEY", (dir.path() / "tova-ctl.key").string()},
                                           {"TOVA_CTL_HISTORY", "off"}}});
  ASSERT_TRUE(run.waitExit(30s).has_value()) << run.describe();
  const std::string out = run.text(Stream::out);
  const std::string err = run.text(Stream::err);
  const std::optional<std::string> note =
      run.waitForLine(" output chunks lost between agent and control side", 0ms);
  ASSERT_TRUE(note) << "exit " << run.waitExit(0ms).value_or(-1) << ", " << out.size() << " bytes; "
                    << err;
  int lost = 0, of = 0;
  ASSERT_EQ(std::sscanf(note->c_str(), "tova-ctl: %d of %d", &lost, &of), 2) << *note;
  std::printf("max_queued_messages 5: %d of %d chunks lost, %zu of 1048576 bytes arrived\n", lost,
              of, out.size());
  EXPECT_GT(lost, 0);
  EXPECT_GE(of, 64);  // reads from the pipe of up to 16 KiB each
  EXPECT_LT(out.size(), std::size_t{1048576});
  EXPECT_EQ(run.waitExit(0ms), 1);
}

}  // namespace
}  // namespace itest
