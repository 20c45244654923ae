// What the control side can rely on across starts, broker restarts and outages: a command sent
// the moment the agent shows "online" is heard, a refused subscription never shows "online", and
// (below) results of commands that run through an outage still arrive.
//
// The control side here is our MQTT client with the test signer. It tolerates results that come
// twice: after a reconnect the agent sends again what the broker had not acknowledged.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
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
#include "mqtt/client.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 15s;
const std::string kReady = "verbunden und bereit -- warte auf Befehle (Strg-C beendet die Sitzung)";
const std::string kPrefix = "tova";

// The results of one agent as the control side sees them, by command ID; a repeated (id, seq)
// counts once.
class Results {
 public:
  void add(const std::string& payload) {
    base::Result<proto::Result> r = proto::ReadResult(payload);
    if (!r) return;
    {
      std::lock_guard lock(mu_);
      Entry& e = byId_[r->ID];
      if (r->Done) {
        if (!e.final) e.final = *r;
      } else {
        e.chunks.emplace(r->Seq, *r);
      }
    }
    cv_.notify_all();
  }
  bool waitDone(const std::string& id, Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return byId_[id].final.has_value(); });
  }
  bool waitChunks(const std::string& id, std::size_t n, Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return byId_[id].chunks.size() >= n; });
  }
  // The chunks of id seen so far, by "seq", and its final result if it came.
  std::map<std::int64_t, proto::Result> chunks(const std::string& id) {
    std::lock_guard lock(mu_);
    return byId_[id].chunks;
  }
  std::optional<proto::Result> final(const std::string& id) {
    std::lock_guard lock(mu_);
    return byId_[id].final;
  }

 private:
  struct Entry {
    std::map<std::int64_t, proto::Result> chunks;
    std::optional<proto::Result> final;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> byId_;
};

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
  Results& results() { return state_->results; }

 private:
  struct State {
    const Signer* signer = nullptr;
    std::string agent;
    bool sendOnOnline = false;
    Results results;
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

// Waits until the agent's console holds needle anywhere.
bool waitConsole(const ChildProcess& p, const std::string& needle, Duration timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (p.text().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<ChildProcess> startAgent(const Mosquitto& broker, const Signer& signer,
                                         const std::string& name) {
  ProcessOptions o;
  o.env = agentEnv(broker, Transport::tcp, signer);
  o.env["TOVA_USER"] = name;
  o.env["TOVA_PASS"] = "pw-" + name;
  return std::make_unique<ChildProcess>(agentPath(), std::move(o));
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
      if (!control.results().waitDone(id, kWait)) return "no final result for " + id;
    }
    return std::string();
  };

  // Agent starts: each one goes online once.
  for (int round = 0; round < 3; ++round) {
    auto p = startAgent(broker, signer, name);
    ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();
    ++expected;
    ASSERT_TRUE(p->waitForLine("» [", kWait)) << "round " << round << "\n" << p->describe();
    EXPECT_EQ(allDone(), "") << p->describe();
    p->sendSignal(SIGTERM);
    ASSERT_EQ(p->waitExit(kWait), 0) << p->describe();
  }

  // Broker restarts under one agent: it goes online again after each reconnect.
  auto p = startAgent(broker, signer, name);
  ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();
  ++expected;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(p->waitForLine("» [", kWait)) << "restart " << round << "\n" << p->describe();
    ASSERT_EQ(allDone(), "") << p->describe();
    broker.stop();
    ASSERT_TRUE(p->waitForLine("Verbindung verloren: ", kWait)) << p->describe();
    broker.start();
    control.connect();
    ASSERT_TRUE(p->waitForLine(kReady, 40s)) << p->describe();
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
  ASSERT_TRUE(p->waitForLine(kReady, kWait)) << p->describe();

  // One line, then (once the gate file exists) many lines on stdout, one on stderr, exit code 3.
  const std::filesystem::path gate = broker.dir() / "outage-gate";
  const std::string script = "echo vorher; while [ ! -e '" + gate.string() +
                             "' ]; do sleep 0.05; done; seq 1 30000; echo nachher >&2; exit 3";
  const std::string id = control.send({"sh", "-c", script}, 120);
  ASSERT_TRUE(control.results().waitChunks(id, 1, kWait)) << p->describe();

  broker.stop();
  ASSERT_TRUE(waitConsole(*p, "Verbindung verloren: ", kWait)) << p->describe();
  std::ofstream(gate).put('x');
  // The command ends while the broker is down; the first reconnect fails, the next comes 4 s
  // later, after the control side is back.
  ASSERT_TRUE(waitConsole(*p, "← [", kWait)) << p->describe();
  ASSERT_TRUE(waitConsole(*p, "neuer Versuch fehlgeschlagen: ", kWait)) << p->describe();
  broker.start();
  control.connect();
  ASSERT_TRUE(p->waitForLine(kReady, 40s)) << p->describe();

  ASSERT_TRUE(control.results().waitDone(id, kWait)) << p->describe();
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

}  // namespace
}  // namespace itest
