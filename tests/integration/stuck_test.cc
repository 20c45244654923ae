// A console that holds the agent's writes must not hold up the operator. The agent under test is
// a build whose console holds a write that shows kStuck for ever and one that shows kHeld for 8 s,
// behind a console writer that keeps at most 64 KiB of echo text: a command's final result goes
// out 2 s after a console write stopped returning, and the echo catches up later, in its order,
// with one line for what it had to drop. At the end, main returns and static destructors run;
// with a console that never takes its write again the process ends at once instead, without
// static destructors that the hanging thread could still be using.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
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
const std::string kLast = "getrennt. Die Verbindung ist zu.";

TEST(StuckTest, ResultsDoNotWaitForAConsoleThatHoldsItsWrites) {
  enum class Console { takes, holds, hangs };
  struct Case {
    const char* name;
    std::string script;  // the command: sh -c script (its own console line must not show the
                       // marker, so the words are joined by the command)
    Console console;
  };
  const std::vector<Case> cases = {
      {"a console that takes every write", "printf '%s-%s\\n' GANZ FERTIG", Console::takes},
      {"a console that holds a write for 8 s", "printf '%s-%s\\n' BLEIBT KURZ; seq 1 20000",
       Console::holds},
      {"a console that never takes a write again", "printf '%s-%s\\n' BLEIBT HAENGEN",
       Console::hangs},
  };
  Mosquitto broker;
  Signer signer;
  MqttCli cli(broker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "pc-stuck";
    auto results = cli.subscribe(proto::TopicRes("tova", name));
    ProcessOptions o;
    o.env = agentEnv(broker, Transport::tcp, signer);
    o.env["TOVA_USER"] = name;
    o.env["TOVA_PASS"] = "pw-" + name;
    ChildProcess p(TOVA_STUCK_AGENT_PATH, std::move(o));
    ASSERT_TRUE(p.waitForLine(kReady, kWait)) << p.describe();

    const proto::Command cmd = newCommand(name, {"sh", "-c", c.script});
    const auto sent = std::chrono::steady_clock::now();
    cli.publish(proto::TopicCmd("tova", name), signer.envelope(cmd));
    // The final result, whatever the console does; while it holds a write, well before the write
    // returns (2 s after it began).
    bool done = false;
    while (!done) {
      const std::optional<Message> m = results->nextContaining(cmd.ID, kWait);
      ASSERT_TRUE(m) << p.describe();
      done = m->payload.find("\"done\":true") != std::string::npos;
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    if (c.console == Console::holds) {
      EXPECT_LT(took, 6s) << "the result waited for the console";
      EXPECT_GE(took, 1500ms) << "the result did not wait for the echo at all";
    }
    const std::string tag = cmd.ID.substr(0, 4);
    if (c.console != Console::hangs) {
      ASSERT_TRUE(p.waitForLine("← [" + tag + "]", 30s)) << p.describe();
    } else {
      std::this_thread::sleep_for(500ms);
    }
    p.sendSignal(SIGTERM);
    ASSERT_EQ(p.waitExit(kWait), 0) << p.describe();
    EXPECT_TRUE(cli.retained(proto::TopicStatus("tova", name), 5).value_or("").find(
                    "\"offline\"") != std::string::npos);

    const std::vector<std::string> lines = p.lines();
    ASSERT_FALSE(lines.empty());
    const std::string text = p.text();
    EXPECT_EQ(text.find("WARNUNG: nicht alle Befehle haben sich rechtzeitig beendet"),
              std::string::npos)
        << p.describe();
    EXPECT_EQ(text.find(kStaticEnd) == std::string::npos, c.console == Console::hangs)
        << p.describe();
    if (c.console == Console::hangs) {
      // The console took nothing after the write that hangs.
      EXPECT_NE(lines.back().find("» [" + tag + "]"), std::string::npos) << p.describe();
      continue;
    }
    EXPECT_NE(lines[lines.size() - 2].find(kLast), std::string::npos) << p.describe();
    if (c.console != Console::holds) continue;
    // The echo of the command in its order: the numbers from 1 on, where some are left out one
    // line says how many, then the end of the command.
    const std::string prefix = std::string(10, ' ') + tag + " │ ";
    const std::regex note(std::string(10, ' ') + tag + " │ … ([0-9]+) Zeilen übersprungen");
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != prefix + "BLEIBT-KURZ") ++i;
    ASSERT_LT(i, lines.size()) << p.describe();
    long next = 1, shown = 0, notes = 0;
    std::smatch m;
    for (++i; i < lines.size() && next <= 20000; ++i) {
      if (lines[i] == prefix + std::to_string(next)) {
        ++next;
        ++shown;
      } else if (std::regex_match(lines[i], m, note)) {
        next += std::stol(m[1]);
        ++notes;
      } else {
        break;
      }
    }
    EXPECT_EQ(next, 20001) << (i < lines.size() ? lines[i] : "(end)");
    EXPECT_GT(shown, 0);
    EXPECT_GE(notes, 1);
    ASSERT_LT(i, lines.size());
    EXPECT_NE(lines[i].find("← [" + tag + "] exit=0"), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace itest
