// The web console's hub end to end: a run asked for by a page goes through the fan-out engine
// and mosquitto to scripted agents, which check each envelope with the public key and answer
// with results out of order; the page gets them in order, and the history file keeps them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "console/broker.h"
#include "console/hub.h"
#include "control/history.h"
#include "control/result_router.h"
#include "mqtt/client.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

class PageOutlet : public console::Outlet {
 public:
  void toAll(std::string message) override { add(0, message); }
  void toOne(console::SessionId session, std::string message) override { add(session, message); }
  std::vector<std::pair<console::SessionId, json::object>> messages;
  std::size_t count(std::string_view t) const {
    std::size_t n = 0;
    for (const auto& [s, m] : messages) n += m.at("t").as_string() == t;
    return n;
  }

 private:
  void add(console::SessionId session, const std::string& message) {
    messages.emplace_back(session, json::parse(message).as_object());
  }
};

std::shared_ptr<mqtt::Client> connected(const Mosquitto& broker, const std::string& id) {
  mqtt::Options o;
  o.broker = broker.url(Transport::tcp);
  o.clientId = id;
  o.orderedDelivery = true;  // as the console has it: a final result never overtakes output
  auto client = std::make_shared<mqtt::Client>(o);
  auto token = client->connect();
  if (!token->waitFor(15s) || !token->result()) throw std::runtime_error("no connection: " + id);
  return client;
}

std::string publishStatus(const Mosquitto& broker, const std::string& agent, const char* os) {
  proto::Status s;
  s.Agent = agent;
  s.State = "online";
  s.OS = os;
  s.Session = "run-of-" + agent;
  s.Ts = 1700000000;
  MqttCli(broker).publish("tova/" + agent + "/status", proto::WriteStatus(s), 1, true);
  return s.Session;
}

// Agents on the broker that check each command with the public key and answer it: chunk 1
// before chunk 0, chunk 0 again, chunk 2 never, chunk 3, then the final result.
class ScriptedAgents {
 public:
  ScriptedAgents(const Mosquitto& broker, std::string pub32)
      : client_(connected(broker, "scripted-agents")), pub32_(std::move(pub32)) {
    auto t = client_->subscribe("tova/+/cmd", 1, [this](mqtt::Client& c, const mqtt::Message& m) {
      auto cmd = proto::OpenEnvelope(pub32_, m.payload);
      {
        std::lock_guard lock(mu_);
        if (!cmd) {
          refused_.push_back(m.topic + ": " + cmd.error().text());
          return;
        }
        if (m.topic != proto::TopicCmd("tova", cmd->Agent)) refused_.push_back(m.topic);
        commands_[cmd->Agent] = *cmd;
      }
      auto result = [&](std::int64_t seq, const char* stream, std::string data) {
        proto::Result r;
        r.ID = cmd->ID;
        r.Agent = cmd->Agent;
        r.Seq = seq;
        r.Stream = stream;
        r.Data = std::move(data);
        c.publish(proto::TopicRes("tova", cmd->Agent), 1, false, proto::WriteResult(r));
      };
      result(1, "stderr", "err of " + cmd->Agent + "\n");
      result(0, "stdout", "\x1b[2Jout of <" + cmd->Agent + ">\n");
      result(0, "stdout", "repeated");
      result(3, "stdout", "last");
      proto::Result final;
      final.ID = cmd->ID;
      final.Agent = cmd->Agent;
      final.Done = true;
      final.Exit = 3;
      final.Ms = 7;
      c.publish(proto::TopicRes("tova", cmd->Agent), 1, false, proto::WriteResult(final));
    });
    if (!t->waitFor(15s) || !t->result()) throw std::runtime_error("no command subscription");
  }
  ~ScriptedAgents() { client_->disconnect(500ms); }

  std::map<std::string, proto::Command> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  std::vector<std::string> refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  std::shared_ptr<mqtt::Client> client_;
  std::string pub32_;
  std::mutex mu_;
  std::map<std::string, proto::Command> commands_;
  std::vector<std::string> refused_;
};

TEST(ConsoleHub, APagesRunIsSignedSentAndItsResultsRelayedInOrder) {
  Mosquitto broker;
  TempDir dir;
  Signer signer;
  const std::map<std::string, std::string> sessions = {
      {"lin", publishStatus(broker, "lin", "linux")},
      {"win", publishStatus(broker, "win", "windows")}};
  ScriptedAgents agents(broker, signer.rawPublicKey());
  auto history = control::History::open((dir.path() / "history.sqlite").string());
  ASSERT_TRUE(history) << history.error().text();

  boost::asio::io_context ioc;
  PageOutlet outlet;
  auto client = connected(broker, "console");
  control::ResultRouter router(*client, "tova");
  console::HubOptions o;
  o.sign = [&](std::string_view m) -> base::Result<std::string> { return signer.sign(m); };
  o.router = &router;
  o.history = history->get();
  o.keyFingerprint = "f00d";
  auto hub = std::make_shared<console::Hub>(ioc.get_executor(), outlet,
                                            console::fanOutOn(*client), o);
  ASSERT_TRUE(console::attach(*client, "tova", ioc.get_executor(), hub));
  auto runUntil = [&](std::string_view t, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (outlet.count(t) < n && std::chrono::steady_clock::now() < until) {
      ioc.restart();
      ioc.run_for(10ms);
    }
    return outlet.count(t) >= n;
  };
  ASSERT_TRUE(runUntil("agent", 2)) << "the retained statuses";

  hub->message(1, R"({"t":"run","agents":["lin","win"],"mode":"shell","line":"exit 3",)"
                  R"("env":["LANG=C"],"secretEnv":["PIN=4711"]})");
  ASSERT_TRUE(runUntil("end", 2));
  EXPECT_EQ(agents.refused(), std::vector<std::string>{});
  const auto commands = agents.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands.at("lin").Argv, (std::vector<std::string>{"sh", "-c", "exit 3"}));
  EXPECT_EQ(commands.at("win").Argv, (std::vector<std::string>{"cmd", "/c", "exit 3"}));
  for (const auto& [agent, cmd] : commands) {
    EXPECT_EQ(cmd.Session, sessions.at(agent)) << agent;
    EXPECT_EQ(cmd.Env, (std::map<std::string, std::string>{{"LANG", "C"}, {"PIN", "4711"}}));
  }

  // Per agent, as the page got them.
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& [session, m] : outlet.messages) {
    const std::string t(m.at("t").as_string());
    if (t == "out") {
      seen[std::string(m.at("agent").as_string())].push_back(
          std::to_string(m.at("seq").as_int64()) + " " + std::string(m.at("text").as_string()));
    } else if (t == "gap") {
      seen[std::string(m.at("agent").as_string())].push_back(
          "gap " + std::to_string(m.at("from").as_int64()) + "-" +
          std::to_string(m.at("to").as_int64()));
    } else if (t == "end") {
      seen[std::string(m.at("agent").as_string())].push_back(
          "end " + std::to_string(m.at("exit").as_int64()));
    } else if (t == "record") {
      seen[std::string(m.at("agent").as_string())].push_back(
          "record " + std::string(m.at("state").as_string()));
    }
  }
  for (const std::string agent : {"lin", "win"}) {
    EXPECT_EQ(seen[agent], (std::vector<std::string>{"record running",
                                                      "0 ^[[2Jout of <" + agent + ">\n",
                                                      "1 err of " + agent + "\n", "gap 2-2",
                                                      "3 last", "end 3", "record done"}))
        << agent;
  }

  // The engine recorded the run in the history file: a page shows it from there. The secret
  // value is not kept, its name is.
  ASSERT_TRUE((*history)->flush());
  auto recorded = (*history)->find(commands.at("lin").ID);
  ASSERT_TRUE(recorded.ok() && recorded->size() == 1u);
  EXPECT_EQ((*recorded)[0].env, (std::map<std::string, std::string>{{"LANG", "C"}, {"PIN", ""}}));
  EXPECT_EQ((*recorded)[0].secretEnv, std::set<std::string>{"PIN"});
  EXPECT_EQ((*recorded)[0].bound, true);
  outlet.messages.clear();
  hub->message(2, R"({"t":"show","agent":"lin","id":")" + commands.at("lin").ID + "\"}");
  ASSERT_TRUE(runUntil("end", 1));  // read on the engine's thread, handed back to the console's
  std::vector<std::string> shown;
  for (const auto& [session, m] : outlet.messages) {
    EXPECT_EQ(session, 2u);
    shown.push_back(std::string(m.at("t").as_string()));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"run", "out", "out", "gap", "out", "end"}));

  hub->stop();
  client->disconnect(500ms);
}

// The console on a full disk: the runs go on, the operator is told once on standard error and
// every page gets a notice, also one that connects later. The disk is a small tmpfs of a mount
// namespace of the test's own (as root), else a limit on the size of the files it writes.
TEST(ConsoleHub, AHistoryThatCannotBeWrittenIsANoticeOnThePageAndOneWarning) {
  TempDir dir;
  const std::filesystem::path disk = dir.path() / "disk";
  std::filesystem::create_directories(disk);
  // Before any thread exists: a mount namespace cannot be entered by one thread of many.
  const bool tmpfs = ::unshare(CLONE_NEWNS) == 0 &&
                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     ::mount("none", disk.c_str(), "tmpfs", 0, "size=256k") == 0;
  Mosquitto broker;
  Signer signer;
  publishStatus(broker, "lin", "linux");
  ScriptedAgents agents(broker, signer.rawPublicKey());
  auto history = control::History::open((disk / "history.sqlite").string());
  ASSERT_TRUE(history) << history.error().text();
  if (tmpfs) {
    // The rest of the disk taken by another file.
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  } else {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = 1, .rlim_max = RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }

  boost::asio::io_context ioc;
  PageOutlet outlet;
  auto client = connected(broker, "console");
  control::ResultRouter router(*client, "tova");
  std::vector<std::string> warnings;
  console::HubOptions o;
  o.sign = [&](std::string_view m) -> base::Result<std::string> { return signer.sign(m); };
  o.router = &router;
  o.history = history->get();
  o.warn = [&](const std::string& line) { warnings.push_back(line); };
  auto hub = std::make_shared<console::Hub>(ioc.get_executor(), outlet,
                                            console::fanOutOn(*client), o);
  ASSERT_TRUE(console::attach(*client, "tova", ioc.get_executor(), hub));
  auto runUntil = [&](std::string_view t, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (outlet.count(t) < n && std::chrono::steady_clock::now() < until) {
      ioc.restart();
      ioc.run_for(10ms);
    }
    return outlet.count(t) >= n;
  };
  ASSERT_TRUE(runUntil("agent", 1));
  for (int i = 1; i <= 10; ++i) {
    hub->message(1, R"({"t":"run","agents":["lin"],"mode":"words","line":"echo )" +
                        std::to_string(i) + "\"}");
    ASSERT_TRUE(runUntil("end", static_cast<std::size_t>(i))) << "run " << i;
  }
  ioc.restart();
  ioc.run_for(200ms);
  if (!tmpfs) {
    const rlimit none{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  EXPECT_EQ(outlet.count("notice"), 1u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: history: ")) << warnings[0];
  std::printf("%s (%s)\n", warnings[0].c_str(), tmpfs ? "tmpfs" : "file-size limit");
  outlet.messages.clear();
  hub->opened(7);
  ASSERT_EQ(outlet.count("notice"), 1u);
  for (const auto& [session, m] : outlet.messages) {
    if (m.at("t").as_string() != "notice") continue;
    EXPECT_EQ(session, 7u);
    const std::string text(m.at("text").as_string());
    EXPECT_NE(text.find(tmpfs ? "full" : "disk"), std::string::npos) << text;
  }
  hub->stop();
  client->disconnect(500ms);
  if (tmpfs) ::umount2(disk.c_str(), MNT_DETACH);
}

// The console across a broker restart: the page's header shows the connection reconnecting and
// then connected, the run in progress completes with every line, and an agent stopped during
// the outage (whose retained status the restarted broker has forgotten) shows offline.
TEST(ConsoleHub, ABrokerRestartIsShownAndTheRunCompletes) {
  Mosquitto broker;
  Signer signer;
  std::map<std::string, std::unique_ptr<ChildProcess>> agents;
  for (const std::string name : {"keep", "gone"}) {
    ProcessOptions po;
    po.env = agentEnv(broker, Transport::tcp, signer);
    po.env["TOVA_USER"] = name;
    po.env["TOVA_PASS"] = "pw";
    agents[name] = std::make_unique<ChildProcess>(agentPath(), std::move(po));
    ASSERT_TRUE(agents[name]->waitForLine("verbunden und bereit", 15s)) << agents[name]->describe();
  }

  boost::asio::io_context ioc;
  PageOutlet outlet;
  mqtt::Options co;
  co.broker = broker.url(Transport::tcp);
  co.clientId = "console-restart";
  co.orderedDelivery = true;
  co.reconnect = mqtt::Options::Reconnect{.first = 200ms, .max = 1s};
  auto client = std::make_shared<mqtt::Client>(co);
  auto token = client->connect();
  ASSERT_TRUE(token->waitFor(15s) && token->result());
  control::ResultRouter router(*client, "tova");
  console::HubOptions o;
  o.sign = [&](std::string_view m) -> base::Result<std::string> { return signer.sign(m); };
  o.router = &router;
  // "keep" is back within its own backoff (2 s, then 4 s) after the broker is.
  o.relistAfter = 8s;
  auto hub = std::make_shared<console::Hub>(ioc.get_executor(), outlet,
                                            console::fanOutOn(*client), o);
  ASSERT_TRUE(console::attach(*client, "tova", ioc.get_executor(), hub));
  auto runUntil = [&](const std::function<bool()>& done, Duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      ioc.restart();
      ioc.run_for(10ms);
    }
    return done();
  };
  // The last state the page was told of for an agent, and the broker states in order.
  auto agentState = [&](const std::string& name) {
    std::string state;
    for (const auto& [session, m] : outlet.messages) {
      if (m.at("t").as_string() == "agent" && m.at("name").as_string() == name) {
        state = std::string(m.at("state").as_string());
      }
    }
    return state;
  };
  auto brokerStates = [&] {
    std::vector<std::string> states;
    for (const auto& [session, m] : outlet.messages) {
      if (m.at("t").as_string() == "broker") states.emplace_back(m.at("state").as_string());
    }
    return states;
  };
  ASSERT_TRUE(runUntil([&] { return agentState("keep") == "online" && agentState("gone") == "online"; }, 10s));

  hub->message(1, R"({"t":"run","agents":["keep"],"mode":"shell",)"
                  R"("line":"i=1; while [ $i -le 60 ]; do echo line $i; i=$((i+1)); sleep 0.05; done"})");
  ASSERT_TRUE(runUntil([&] { return outlet.count("out") >= 5; }, 10s));
  // Killed: no will goes out, and the retained statuses are gone with it.
  broker.kill();
  agents["gone"]->sendSignal(SIGTERM);
  ASSERT_TRUE(agents["gone"]->waitExit(10s).has_value());
  ASSERT_TRUE(runUntil([&] { return brokerStates() == std::vector<std::string>{"reconnecting"}; }, 5s))
      << ::testing::PrintToString(brokerStates());
  std::this_thread::sleep_for(3s);
  broker.start();

  ASSERT_TRUE(runUntil([&] { return outlet.count("end") >= 1; }, 30s));
  EXPECT_EQ(brokerStates(), (std::vector<std::string>{"reconnecting", "connected"}));
  std::string text;
  for (const auto& [session, m] : outlet.messages) {
    const std::string t(m.at("t").as_string());
    if (t == "out") text += m.at("text").as_string();
    if (t == "end") {
      EXPECT_EQ(m.at("exit").as_int64(), 0);
      EXPECT_EQ(m.at("error").as_string(), "");
      EXPECT_EQ(m.at("note").as_string(), "");
    }
  }
  std::string want;
  for (int i = 1; i <= 60; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(text, want);
  ASSERT_TRUE(runUntil([&] { return agentState("gone") == "offline"; }, 15s));
  EXPECT_EQ(agentState("keep"), "online");

  hub->stop();
  client->disconnect(500ms);
}

}  // namespace
}  // namespace itest
