// The agent's defences end to end against a real mosquitto: a command bound to one run of the
// agent is refused by the next run (and one without the binding is not), a flood of refused
// messages leaves a summary line instead of scrolling the command lines away, and a command does
// not see the broker login of the agent.
//
// One broker, one signer and one control side serve the file; every test starts agents of its
// own, with a name of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "base/random.h"
#include "broker_fixture.h"
#include "control_side.h"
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

// The control side: publishes on agents' command topics and keeps every result by command ID.
class Control : public ControlSide<ResultLog> {
 public:
  using ControlSide::ControlSide;

  // The n-th final result (counted from 1) of command id, or nullopt when it did not come in time.
  std::optional<proto::Result> waitFinal(const std::string& id, std::size_t n) {
    return log().waitFinal(id, n, kWait);
  }
  // The output of command id over all its chunk results so far.
  std::string output(const std::string& id) { return log().output(id); }
};

// The agent's console lines without their time stamps.
std::vector<std::string> consoleLines(const ChildProcess& p) {
  std::vector<std::string> out;
  for (std::string l : p.lines()) {
    if (l.size() >= 10 && l[2] == ':' && l[5] == ':' && l.compare(8, 2, "  ") == 0) {
      l = l.substr(10);
    }
    out.push_back(std::move(l));
  }
  return out;
}

bool hasLine(const ChildProcess& p, const std::string& line) {
  for (const std::string& l : consoleLines(p)) {
    if (l == line) return true;
  }
  return false;
}

bool waitLine(const ChildProcess& p, const std::string& line) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!hasLine(p, line)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool hasLineStarting(const ChildProcess& p, const std::string& start) {
  for (const std::string& l : consoleLines(p)) {
    if (l.rfind(start, 0) == 0) return true;
  }
  return false;
}

struct Suite {
  Mosquitto broker;
  Signer signer;
  Control control{broker};
};

class SecurityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      suite_ = new Suite;
    } catch (const std::exception& e) {
      setupError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    if (suite_ == nullptr) GTEST_FAIL() << "suite set-up failed: " << setupError_;
  }

  static Control& control() { return suite_->control; }
  static const Signer& signer() { return suite_->signer; }

  // The agent logged in unattended as name, once it is ready for commands.
  static std::unique_ptr<ChildProcess> startAgent(const std::string& name) {
    return startAgentOn(suite_->broker, name);
  }
  static std::unique_ptr<ChildProcess> startAgentOn(const Mosquitto& broker,
                                                    const std::string& name) {
    auto p = launchAgent(broker, suite_->signer, name, passwordOf(name));
    awaitReady(*p, kWait);
    return p;
  }
  static std::string passwordOf(const std::string& name) { return "pw-geheim-" + name; }

  // Ends the agent as a closed window would (SIGTERM) and waits for its exit.
  static void stopAgent(ChildProcess& p) {
    p.sendSignal(SIGTERM);
    ASSERT_TRUE(p.waitExit(kWait)) << p.describe();
  }

  // The "session" of the online status that the agent with pid has published (retained).
  static std::string sessionOf(const std::string& name, pid_t pid) {
    return sessionOn(suite_->broker, name, pid);
  }
  static std::string sessionOn(const Mosquitto& broker, const std::string& name, pid_t pid) {
    MqttCli cli(broker);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      const std::optional<std::string> json = cli.retained(proto::TopicStatus(kPrefix, name), 5);
      if (json) {
        base::Result<proto::Status> s = proto::ReadStatus(*json);
        if (s && s->State == "online" && s->Pid == pid) return s->Session;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  static Suite* suite_;
  static std::string setupError_;
};
Suite* SecurityTest::suite_ = nullptr;
std::string SecurityTest::setupError_;

bool isSessionValue(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A command captured in one run of the agent is sent again, byte for byte, after the agent was
// restarted, within the time window: bound to the first run it is refused; without the binding it
// runs again, as it always did (the replay guard lives only as long as the process).
TEST_F(SecurityTest, CommandBoundToAnEarlierRunIsRefusedAfterRestart) {
  const std::string name = "pc-neustart";
  control().watch(name);

  auto first = startAgent(name);
  const std::string s1 = sessionOf(name, first->pid());
  ASSERT_TRUE(isSessionValue(s1)) << "\"" << s1 << "\"\n" << first->describe();

  proto::Command bound = newCommand(name, {"echo", "gebunden"});
  bound.Session = s1;
  const std::string boundMsg = signer().envelope(bound);
  proto::Command open = newCommand(name, {"echo", "offen"});
  const std::string openMsg = signer().envelope(open);

  // The first run takes both.
  control().send(name, boundMsg);
  control().send(name, openMsg);
  for (const proto::Command* c : {&bound, &open}) {
    const auto fin = control().waitFinal(c->ID, 1);
    ASSERT_TRUE(fin) << first->describe();
    EXPECT_EQ(fin->Exit, 0) << c->Argv[1];
    EXPECT_EQ(fin->Err, "") << c->Argv[1];
  }
  stopAgent(*first);

  auto second = startAgent(name);
  const std::string s2 = sessionOf(name, second->pid());
  ASSERT_TRUE(isSessionValue(s2)) << "\"" << s2 << "\"\n" << second->describe();
  EXPECT_NE(s2, s1);

  control().send(name, boundMsg);
  const auto refused = control().waitFinal(bound.ID, 2);
  ASSERT_TRUE(refused) << second->describe();
  EXPECT_EQ(refused->Exit, -1);
  EXPECT_EQ(refused->Err, "auftrag gilt einer anderen sitzung");
  EXPECT_TRUE(waitLine(*second, "ABGELEHNT (andere Sitzung): Auftrag " + bound.ID.substr(0, 8) +
                                   " gilt einer früheren Sitzung des Agenten"))
      << second->describe();
  EXPECT_FALSE(hasLineStarting(*second, "» [" + bound.ID.substr(0, 4) + "]")) << second->describe();

  control().send(name, openMsg);
  const auto again = control().waitFinal(open.ID, 2);
  ASSERT_TRUE(again) << second->describe();
  EXPECT_EQ(again->Exit, 0);
  EXPECT_TRUE(waitLine(*second, "» [" + open.ID.substr(0, 4) + "] echo offen"))
      << second->describe();
  stopAgent(*second);
}

// The value names the run of the process, not a connection: a reconnect announces the same one.
TEST_F(SecurityTest, SessionValueStaysTheSameAcrossReconnects) {
  Mosquitto broker;
  const std::string name = "pc-wieder";
  auto agent = startAgentOn(broker, name);
  const std::string before = sessionOn(broker, name, agent->pid());
  ASSERT_TRUE(isSessionValue(before)) << agent->describe();

  // Without persistence the broker forgets the retained status: what comes after the restart is
  // the announcement of the new connection.
  broker.stop();
  broker.start();
  ASSERT_TRUE(agent->waitForLine(kReadyLine, 20s)) << agent->describe();
  EXPECT_EQ(sessionOn(broker, name, agent->pid()), before) << agent->describe();
  stopAgent(*agent);
}

// Thousands of unsigned messages: at most a few refusal lines a second reach the console, the
// rest are counted in summary lines, and the lines of a signed command sent during the flood are
// all there.
TEST_F(SecurityTest, FloodOfRefusedMessagesLeavesASummaryAndTheCommandLines) {
  const std::string name = "pc-flut";
  control().watch(name);
  auto agent = startAgent(name);

  // Both halves together stay below the 1000 messages that mosquitto queues for one subscriber by
  // default: past that it drops what comes, the signed command included, while the agent works
  // through the flood in front of it.
  constexpr std::size_t kFlood = 400;
  const std::vector<std::string> flood(kFlood, "kein envelope");
  const auto start = std::chrono::steady_clock::now();
  control().sendAll(name, flood);
  const proto::Command cmd = newCommand(name, {"echo", "echt"});
  control().send(name, signer().envelope(cmd));
  control().sendAll(name, flood);

  const auto fin = control().waitFinal(cmd.ID, 1);
  ASSERT_TRUE(fin) << agent->describe();
  EXPECT_EQ(fin->Exit, 0);
  const std::string tag = cmd.ID.substr(0, 4);
  EXPECT_TRUE(waitLine(*agent, "» [" + tag + "] echo echt"));
  EXPECT_TRUE(waitLine(*agent, "          " + tag + " │ echt"));
  EXPECT_TRUE(hasLineStarting(*agent, "← [" + tag + "] exit=0  "));

  // The end of the session reports what the last second held back.
  stopAgent(*agent);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t shown = 0;
  std::size_t counted = 0;
  std::size_t summaries = 0;
  const std::string head = "… ";
  const std::string tail = " weitere Nachrichten abgelehnt";
  for (const std::string& l : consoleLines(*agent)) {
    if (l.rfind("ABGELEHNT (", 0) == 0) ++shown;
    if (l.rfind(head, 0) == 0 && l.ends_with(tail) && l.size() > head.size() + tail.size()) {
      counted += std::stoul(l.substr(head.size()));
      ++summaries;
    }
  }
  std::cout << "flood of " << 2 * kFlood << " messages: " << shown << " refusal lines, "
            << summaries << " summary lines counting " << counted << ", " << seconds << " s\n";
  EXPECT_GT(summaries, 0u) << agent->describe();
  // 20 lines a second at most, and one summary a second (more only around the command's lines).
  EXPECT_LE(shown, static_cast<std::size_t>(20 * (seconds + 1)));
  EXPECT_LE(summaries, static_cast<std::size_t>(seconds + 3));
  // The broker may drop messages for a slow subscriber, but never adds any; of those that came,
  // most were only counted.
  EXPECT_LE(shown + counted, 2 * kFlood);
  EXPECT_GT(counted, shown);
}

// The broker login is the agent's own: a command that prints its environment does not show it.
TEST_F(SecurityTest, CommandDoesNotSeeTheBrokerLogin) {
  const std::string name = "pc-umgebung";
  control().watch(name);
  auto agent = startAgent(name);
  const proto::Command cmd = newCommand(name, {"env"});
  control().send(name, signer().envelope(cmd));
  const auto fin = control().waitFinal(cmd.ID, 1);
  ASSERT_TRUE(fin) << agent->describe();
  EXPECT_EQ(fin->Exit, 0);
  const std::string out = control().output(cmd.ID);
  EXPECT_NE(out.find("TOVA_USER=" + name), std::string::npos) << out;
  EXPECT_EQ(out.find("TOVA_PASS"), std::string::npos) << out;
  EXPECT_EQ(out.find(passwordOf(name)), std::string::npos) << out;
  stopAgent(*agent);
}

}  // namespace
}  // namespace itest
