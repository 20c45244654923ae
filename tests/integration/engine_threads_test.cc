// The fan-out engine's threads are fixed, whatever it runs: the web console's hub with 20 runs in
// flight at once (200 commands waiting for their agents) on a real mosquitto, and tova-ctl run on
// 200 real agents, each with 64 KiB of output. Threads are read from /proc.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "console/broker.h"
#include "console/hub.h"
#include "control/result_router.h"
#include "mqtt/client.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// "Threads:" of /proc/PID/status (of this process when pid is "self"), or -1.
long threadsOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

class CountingOutlet : public console::Outlet {
 public:
  void toAll(std::string message) override { add(message); }
  void toOne(console::SessionId, std::string message) override { add(message); }
  std::size_t count(const std::string& t) const {
    auto it = counts_.find(t);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void add(const std::string& message) {
    ++counts_[std::string(json::parse(message).as_object().at("t").as_string())];
  }
  std::map<std::string, std::size_t> counts_;
};

std::shared_ptr<mqtt::Client> connected(const Mosquitto& broker, const std::string& id) {
  mqtt::Options o;
  o.broker = broker.url(Transport::tcp);
  o.clientId = id;
  o.orderedDelivery = true;
  auto client = std::make_shared<mqtt::Client>(o);
  auto token = client->connect();
  if (!token->waitFor(15s) || !token->result()) throw std::runtime_error("no connection: " + id);
  return client;
}

// Agents on the broker that keep every command unanswered until release, then end each with
// exit 0.
class HeldAgents {
 public:
  explicit HeldAgents(const Mosquitto& broker) : client_(connected(broker, "held-agents")) {
    auto t = client_->subscribe("tova/+/cmd", 1, [this](mqtt::Client&, const mqtt::Message& m) {
      auto env = proto::ReadEnvelope(m.payload);
      if (!env) return;
      auto cmd = proto::ReadCommand(env->Payload);
      if (!cmd) return;
      std::lock_guard lock(mu_);
      held_.push_back(std::move(*cmd));
    });
    if (!t->waitFor(15s) || !t->result()) throw std::runtime_error("no command subscription");
  }
  ~HeldAgents() { client_->disconnect(500ms); }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void release() {
    std::vector<proto::Command> cmds;
    {
      std::lock_guard lock(mu_);
      cmds.swap(held_);
    }
    for (const proto::Command& c : cmds) {
      proto::Result r;
      r.ID = c.ID;
      r.Agent = c.Agent;
      r.Done = true;
      client_->publish(proto::TopicRes("tova", c.Agent), 1, false, proto::WriteResult(r));
    }
  }

 private:
  std::shared_ptr<mqtt::Client> client_;
  std::mutex mu_;
  std::vector<proto::Command> held_;
};

TEST(EngineThreads, TheConsoleWithTwentyRunsInFlightHasNoThreadMoreThanWithNone) {
  Mosquitto broker;
  Signer signer;
  HeldAgents agents(broker);
  boost::asio::io_context ioc;
  CountingOutlet outlet;
  auto client = connected(broker, "console");
  control::ResultRouter router(*client, "tova");
  console::HubOptions o;
  o.sign = [&](std::string_view m) -> base::Result<std::string> { return signer.sign(m); };
  o.router = &router;
  auto hub = std::make_shared<console::Hub>(ioc.get_executor(), outlet,
                                            console::fanOutOn(*client), o);
  ASSERT_TRUE(console::attach(*client, "tova", ioc.get_executor(), hub));
  auto runUntil = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      ioc.restart();
      ioc.run_for(5ms);
    }
    return done();
  };
  // The client's handler threads come and go with the messages (at most its bound of 4): they
  // are counted at rest, before and after.
  std::this_thread::sleep_for(400ms);
  const long before = threadsOf("self");

  constexpr int kRuns = 20;
  constexpr int kAgentsPerRun = 10;
  for (int r = 0; r < kRuns; ++r) {
    std::string list;
    for (int a = 0; a < kAgentsPerRun; ++a) {
      char name[32];
      std::snprintf(name, sizeof name, "\"held-%02d-%d\"", r, a);
      list += (a == 0 ? "" : ",") + std::string(name);
    }
    hub->message(1, R"({"t":"run","unbound":true,"agents":[)" + list +
                        R"(],"mode":"words","line":"sleep 60"})");
  }
  ASSERT_TRUE(runUntil([&] { return agents.held() == kRuns * kAgentsPerRun; }))
      << agents.held() << " commands reached the agents";
  EXPECT_EQ(outlet.count("run"), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(outlet.count("end"), 0u);
  std::this_thread::sleep_for(400ms);
  const long during = threadsOf("self");
  std::printf("threads of the test process: %ld before the runs, %ld with %d runs in flight\n",
              before, during, kRuns);
  // A thread per run would be 20 more.
  EXPECT_LE(during, before) << "threads with " << kRuns << " runs in flight";

  agents.release();
  ASSERT_TRUE(runUntil([&] { return outlet.count("end") == kRuns * kAgentsPerRun; }))
      << outlet.count("end") << " ends";
  hub->stop();
}

TEST(EngineThreads, RunOnTwoHundredRealAgentsTakesAFixedSmallNumberOfThreads) {
  constexpr int kAgents = 200;
  // Each agent holds a connection at the broker, and the test support reads two pipes of each.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Every result goes to tova-ctl: no queue limit for it, as the README asks of a fan-out.
  Mosquitto broker(BrokerOptions{.extraConfig = "max_queued_messages 0\n"});
  TempDir keys;
  {
    ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", keys.path().string()}});
    ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
  }
  Signer unused;
  std::vector<std::unique_ptr<ChildProcess>> agents;
  for (int i = 0; i < kAgents; ++i) {
    ProcessOptions po;
    po.env = agentEnv(broker, Transport::tcp, unused);
    po.env["TOVA_SIGN_PUB"] = (keys.path() / "tova-ctl.pub").string();
    char name[32];
    std::snprintf(name, sizeof name, "many-%03d", i);
    po.env["TOVA_USER"] = name;
    po.env["TOVA_PASS"] = "pw";
    agents.push_back(std::make_unique<ChildProcess>(agentPath(), po));
  }
  for (auto& a : agents) ASSERT_TRUE(a->waitForLine("verbunden und bereit", 60s)) << a->describe();

  TempDir out;
  ChildProcess ctl(TOVA_CTL_PATH,
                   {.args = {"run", "--all", "--out", (out.path() / "out").string(), "--", "sh",
                             "-c", "head -c 65536 /dev/zero | tr '\\0' a"},
                    .env = {{"TOVA_CTL_BROKER", broker.url(Transport::tcp)},
                            {"TOVA_CTL_KEY", (keys.path() / "tova-ctl.key").string()},
                            {"TOVA_CTL_HISTORY", (out.path() / "history.sqlite").string()}}});
  long most = 0;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!ctl.exited() && std::chrono::steady_clock::now() < until) {
    most = std::max(most, threadsOf(std::to_string(ctl.pid())));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ctl.waitExit(10s), 0) << ctl.describe();
  std::size_t files64k = 0;
  for (const auto& f : std::filesystem::directory_iterator(out.path() / "out")) {
    if (f.path().extension() == ".stdout" && std::filesystem::file_size(f.path()) == 65536) {
      ++files64k;
    }
  }
  EXPECT_EQ(files64k, static_cast<std::size_t>(kAgents));
  std::printf("tova-ctl on %d agents: at most %ld threads\n", kAgents, most);
  EXPECT_GT(most, 0);
  EXPECT_LE(most, 12);
}

}  // namespace
}  // namespace itest
