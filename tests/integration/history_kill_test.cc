// tova-ctl killed (SIGKILL) at a spread of moments during a fan-out of 1 MiB to 20 real agents:
// every command that reached the broker, as a subscriber of the test sees the command topics, is
// in the history file, and the file is intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "control/history.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

constexpr int kAgents = 20;

std::string agentName(int i) {
  return "kill-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

std::string integrity(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* s = nullptr;
  std::string out = "(no answer)";
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close_v2(db);
  return out;
}

TEST(HistoryKillTest, EveryPublishedCommandIsRecorded) {
  Mosquitto broker;
  TempDir dir;
  ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", dir.path().string()}});
  ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
  std::vector<std::unique_ptr<ChildProcess>> agents;
  Signer unused;
  for (int i = 0; i < kAgents; ++i) {
    auto env = agentEnv(broker, Transport::tcp, unused);
    env["TOVA_SIGN_PUB"] = (dir.path() / "tova-ctl.pub").string();
    env["TOVA_USER"] = agentName(i);
    agents.push_back(std::make_unique<ChildProcess>(agentPath(), ProcessOptions{.env = env}));
  }
  for (auto& a : agents) ASSERT_TRUE(a->waitForLine("verbunden und bereit", 15s)) << a->describe();

  MqttCli cli(broker);
  int published = 0, cases = 0, partial = 0;
  // Moments after the start (before anything is published: at once, or during the discovery,
  // which a fast start may already have passed), and moments after the test saw the first
  // command on the broker (the rest of the batch following, the writer busy with the output
  // that comes back).
  const struct {
    bool afterFirst;
    int delayMs;
  } moments[] = {{false, 0}, {false, 20}, {false, 50}, {false, 150}, {true, 0},
                 {true, 0},  {true, 2},   {true, 5},   {true, 10},    {true, 20},
                 {true, 30}, {true, 45},  {true, 70},  {true, 120},   {true, 250}};
  for (const auto& moment : moments) {
    SCOPED_TRACE((moment.afterFirst ? "after the first command + " : "after the start + ") +
                 std::to_string(moment.delayMs) + " ms");
    const std::string file = (dir.path() / ("history-" + std::to_string(cases))).string();
    std::unique_ptr<Subscription> seen = cli.subscribe("tova/+/cmd");
    ChildProcess run(TOVA_CTL_PATH,
                     {.args = {"run", "--out", (dir.path() / "out").string(), "kill-*", "--",
                               "head", "-c", "1048576", "/dev/zero"},
                      .env = {{"TOVA_CTL_BROKER", broker.url(Transport::tcp)},
                              {"TOVA_CTL_KEY", (dir.path() / "tova-ctl.key").string()},
                              {"TOVA_CTL_HISTORY", file}}});
    std::vector<Message> messages;
    if (moment.afterFirst) {
      std::optional<Message> first = seen->next(20s);
      ASSERT_TRUE(first.has_value()) << run.describe();
      messages.push_back(std::move(*first));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment.delayMs));
    run.sendSignal(SIGKILL);
    ASSERT_TRUE(run.waitExit(10s).has_value());
    while (std::optional<Message> m = seen->next(1s)) messages.push_back(std::move(*m));

    // What reached the broker: each command's agent and id.
    std::set<std::pair<std::string, std::string>> onBroker;
    for (const Message& m : messages) {
      auto env = proto::ReadEnvelope(m.payload);
      ASSERT_TRUE(env.ok()) << m.payload;
      auto cmd = proto::ReadCommand(env->Payload);
      ASSERT_TRUE(cmd.ok()) << env->Payload;
      onBroker.insert({cmd->Agent, cmd->ID});
    }
    published += static_cast<int>(onBroker.size());
    ++cases;
    if (!onBroker.empty() && onBroker.size() < kAgents) ++partial;
    if (!std::filesystem::exists(file)) {
      EXPECT_TRUE(onBroker.empty()) << onBroker.size() << " published, no history file";
      continue;
    }
    EXPECT_EQ(integrity(file), "ok");
    auto h = control::History::open(file, control::History::Access::kRead);
    ASSERT_TRUE(h.ok()) << h.error().text();
    auto all = (*h)->list({});
    ASSERT_TRUE(all.ok()) << all.error().text();
    std::set<std::pair<std::string, std::string>> recorded;
    for (const control::HistoryEntry& e : *all) recorded.insert({e.agent, e.id});
    for (const auto& c : onBroker) {
      EXPECT_TRUE(recorded.contains(c)) << c.first << " " << c.second << " published, not recorded";
    }
  }
  // The spread covers kills before, during and after the publishing.
  std::printf("%d cases, %d commands seen on the broker, %d cases cut in the middle\n", cases,
              published, partial);
  EXPECT_GT(published, 0);
  EXPECT_LT(published, cases * kAgents);
}

}  // namespace
}  // namespace itest
