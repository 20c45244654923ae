// The end of the agent after its shutdown: normally main returns and static destructors run;
// when a command's thread outlived the grace period, the process ends at once after its last
// console line, without static destructors that the stuck thread could still be using. The
// agent under test is a build whose console holds a command that prints kStuck for ever.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 15s;
const std::string kReady = "verbunden und bereit -- warte auf Befehle (Strg-C beendet die Sitzung)";
const std::string kStaticEnd = "STATIC DESTRUCTORS RAN";

TEST(StuckTest, StaticDestructorsRunOnlyWhenNoCommandIsLeft) {
  struct Case {
    const char* name;
    std::string first;   // the command prints first + "-" + second, which its own console line
    std::string second;  // does not show
    bool stuck;
  };
  const std::vector<Case> cases = {
      {"a command that ended", "GANZ", "FERTIG", false},
      {"a command stuck beyond the grace", "BLEIBT", "HAENGEN", true},
  };
  Mosquitto broker;
  Signer signer;
  MqttCli cli(broker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "pc-stuck";
    ProcessOptions o;
    o.env = agentEnv(broker, Transport::tcp, signer);
    o.env["TOVA_USER"] = name;
    o.env["TOVA_PASS"] = "pw-" + name;
    ChildProcess p(TOVA_STUCK_AGENT_PATH, std::move(o));
    ASSERT_TRUE(p.waitForLine(kReady, kWait)) << p.describe();

    const proto::Command cmd = newCommand(name, {"printf", "%s-%s\\n", c.first, c.second});
    cli.publish(proto::TopicCmd("tova", name), signer.envelope(cmd));
    if (c.stuck) {
      ASSERT_TRUE(p.waitForLine("» [", kWait)) << p.describe();
      // The process has ended at once; its reader thread stays in the console echo.
      std::this_thread::sleep_for(500ms);
    } else {
      ASSERT_TRUE(p.waitForLine("← [", kWait)) << p.describe();
    }
    p.sendSignal(SIGTERM);
    ASSERT_EQ(p.waitExit(kWait), 0) << p.describe();

    const std::vector<std::string> lines = p.lines();
    ASSERT_FALSE(lines.empty());
    const std::string text = p.text();
    EXPECT_EQ(text.find("WARNUNG: nicht alle Befehle haben sich rechtzeitig beendet") !=
                  std::string::npos,
              c.stuck)
        << p.describe();
    EXPECT_EQ(text.find(kStaticEnd) == std::string::npos, c.stuck) << p.describe();
    // The console lines up to the last are all there.
    const std::string& last = c.stuck ? lines.back() : lines[lines.size() - 2];
    EXPECT_NE(last.find("getrennt. Die Verbindung ist zu."), std::string::npos) << p.describe();
  }
}

}  // namespace
}  // namespace itest
