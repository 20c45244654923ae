// Signed commands end to end: a real mosquitto, the agent binary logged in unattended, and a
// control side that signs envelopes and reads the results with our MQTT client. Checked: the
// results byte for byte, the console lines on the agent's standard error, the output cap,
// working directory and environment, escaping, refusals, replays, the time window, start
// failures, a grandchild that keeps a pipe open and commands cut off by the end of the session.
//
// One broker and one agent serve the whole file; every command has an ID of its own whose first
// four bytes (the console tag) are unique too.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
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
#include "pki.h"
#include "proto/proto.h"
#include "result_log.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 15s;
const std::string kAgent = "pc-e2e";
const std::string kPrefix = "tova";

using Control = ControlSide<ResultLog>;

// The text after {"id":"<id>","agent":"<agent>", of a result; the "ms" member is moved to ms.
struct Shape {
  std::string rest;
  std::int64_t ms = 0;
  bool ok = false;  // the result began with the expected id and agent
};
Shape shapeOf(const std::string& payload, const std::string& id, const std::string& agent) {
  Shape s;
  const std::string head = "{\"id\":\"" + id + "\",\"agent\":\"" + agent + "\",";
  if (payload.rfind(head, 0) != 0) {
    s.rest = payload;
    return s;
  }
  s.ok = true;
  s.rest = payload.substr(head.size());
  static const std::regex ms(",\"ms\":([0-9]+)");
  std::smatch m;
  if (std::regex_search(s.rest, m, ms)) {
    s.ms = std::stoll(m[1].str());
    s.rest = m.prefix().str() + m.suffix().str();
  }
  return s;
}

// Chunk results in the order of their "seq", and the final result, of one command.
struct Outcome {
  std::vector<std::string> chunks;  // whole payloads
  std::vector<proto::Result> chunkRecords;
  std::vector<std::string> finals;  // results with "done"; exactly one is expected
};
Outcome outcomeOf(const std::vector<std::string>& payloads) {
  Outcome o;
  std::vector<std::pair<std::int64_t, std::string>> chunks;
  for (const std::string& p : payloads) {
    base::Result<proto::Result> r = proto::ReadResult(p);
    if (r && !r->Done) {
      chunks.emplace_back(r->Seq, p);
    } else {
      o.finals.push_back(p);
    }
  }
  std::sort(chunks.begin(), chunks.end());
  for (auto& numbered : chunks) {
    o.chunkRecords.push_back(*proto::ReadResult(numbered.second));
    o.chunks.push_back(std::move(numbered.second));
  }
  return o;
}

// ---- The agent's console.

std::string withoutTime(std::string_view line) {
  const bool stamped =
      line.size() >= 10 && line[2] == ':' && line[5] == ':' && line.substr(8, 2) == "  ";
  return std::string(stamped ? line.substr(10) : line);
}

std::vector<std::string> consoleLines(const ChildProcess& p) {
  const std::string text = p.text();
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(withoutTime(std::string_view(text).substr(from, nl - from)));
    from = nl + 1;
  }
  return lines;
}

// The last lines of the console, for failure messages (the whole of it can be megabytes).
std::string consoleTail(const ChildProcess& p) {
  const std::vector<std::string> lines = consoleLines(p);
  std::string out = "agent console, last lines:\n";
  for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
    out += lines[i].size() > 200 ? lines[i].substr(0, 200) + "..." : lines[i];
    out += "\n";
  }
  return out;
}

template <class Pred>
std::size_t countLines(const ChildProcess& p, Pred pred) {
  std::size_t n = 0;
  for (const std::string& l : consoleLines(p))
    if (pred(l)) ++n;
  return n;
}

// Waits until at least n console lines satisfy pred.
template <class Pred>
bool waitLines(const ChildProcess& p, Pred pred, std::size_t n, Duration timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (countLines(p, pred) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool waitLine(const ChildProcess& p, const std::string& line, Duration timeout = kWait) {
  return waitLines(
      p, [&](const std::string& l) { return l == line; }, 1, timeout);
}

// Waits for the end line of the command with this tag: the console is read on its own path and
// may come after the results.
bool waitEndLine(const ChildProcess& p, const std::string& tag) {
  const std::string start = "← [" + tag + "] ";
  return waitLines(
      p, [&](const std::string& l) { return l.rfind(start, 0) == 0; }, 1, kWait);
}

// The console lines of the command with this tag: its "» [" and "← [" lines and its echo lines,
// with the run time of an end line written as "N".
std::vector<std::string> linesOf(const ChildProcess& p, const std::string& tag) {
  static const std::regex runTime("^(← \\[[^\\]]*\\] exit=-?[0-9]+)  [0-9]+ms");
  const std::string bracket = "[" + tag + "] ";
  const std::string echoStart = std::string(10, ' ') + tag + " │ ";
  std::vector<std::string> out;
  for (const std::string& l : consoleLines(p)) {
    if (l.rfind("» " + bracket, 0) == 0 || l.rfind("← " + bracket, 0) == 0) {
      out.push_back(std::regex_replace(l, runTime, "$1  Nms"));
    } else if (l.rfind(echoStart, 0) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

// "@" in an expected console line stands for the tag.
std::string withTag(std::string line, const std::string& tag) {
  for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at)) {
    line.replace(at, 1, tag);
    at += tag.size();
  }
  return line;
}

// ---- One broker, one agent and one control side for the whole file.

std::unique_ptr<ChildProcess> startAgent(const Mosquitto& broker, const Signer& signer,
                                         const std::string& name) {
  auto p = launchAgent(broker, signer, name, "pw-" + name);
  awaitReady(*p, kWait);
  // The ready line comes from the MQTT client's task and the banner from the controller, in
  // either order: a command's console lines must not be split by the banner's.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!bannerComplete(consoleLines(*p))) {
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("the agent showed no whole banner:\n" + p->describe());
    }
    std::this_thread::sleep_for(20ms);
  }
  return p;
}

struct Suite {
  Mosquitto broker;
  Signer signer;
  Control control{broker};
  std::unique_ptr<ChildProcess> agent = startAgent(broker, signer, kAgent);
};

class CommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      suite_ = new Suite;
      suite_->control.watch(kAgent);
    } catch (const std::exception& e) {
      setupError_ = e.what();
      delete suite_;
      suite_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    if (suite_ == nullptr) GTEST_FAIL() << "suite set-up failed: " << setupError_;
  }

  // A fresh command for the shared agent with an ID "cNNN" + four hex digits.
  static proto::Command command(std::vector<std::string> argv) {
    static std::atomic<int> counter{0};
    proto::Command c = newCommand(kAgent, std::move(argv));
    const int n = ++counter;
    c.ID = "c" +
           std::string(n < 10    ? "00"
                       : n < 100 ? "0"
                                 : "") +
           std::to_string(n) + base::randHex(2);
    return c;
  }
  static std::string tagOf(const proto::Command& c) { return c.ID.substr(0, 4); }
  static std::string shortOf(const std::string& id) { return id.substr(0, 8); }

  static void send(const proto::Command& c) {
    suite_->control.send(kAgent, suite_->signer.envelope(c));
  }
  static void sendRaw(std::string payload) { suite_->control.send(kAgent, std::move(payload)); }
  static ChildProcess& agent() { return *suite_->agent; }
  static ResultLog& results() { return suite_->control.log(); }
  static std::string console() { return consoleTail(agent()); }

  // Every result of the command once its last one has come (empty when none came).
  static std::vector<std::string> awaitDone(const proto::Command& c, Duration timeout = kWait) {
    return results().waitDone(c.ID, timeout).value_or(std::vector<std::string>{});
  }

  static Suite* suite_;
  static std::string setupError_;
};
Suite* CommandsTest::suite_ = nullptr;
std::string CommandsTest::setupError_;

// ---- Results and console lines of commands that run.

TEST_F(CommandsTest, ResultsAndConsoleLinesByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::int64_t timeoutS;
    std::vector<std::string> chunks;   // in "seq" order, each after {"id":...,"agent":...,
    std::string final;                 // likewise, without "ms"
    std::vector<std::string> console;  // "@" for the tag, "N" for the run time
    std::int64_t minMs;                // the final result comes no sooner after sending
    // The script waits in its working directory for files "1", "2", ...; each is made once as
    // many results have come: the test, not the timing, decides which output comes when.
    int gates = 0;
  };
  const std::vector<Case> cases = {
      {"a line on stdout",
       {"printf", "ok\\n"},
       0,
       {R"("seq":0,"stream":"stdout","data":"ok\n","exit":0})"},
       R"("seq":0,"done":true,"exit":0,"chunks":1})",
       {R"(» [@] printf "ok\\n")", "          @ │ ok", "← [@] exit=0  Nms"},
       0},
      {"exit code 3",
       {"sh", "-c", "exit 3"},
       0,
       {},
       R"("seq":0,"done":true,"exit":3})",
       {R"(» [@] sh -c "exit 3")", "← [@] exit=3  Nms"},
       0},
      {"standard error",
       {"sh", "-c", "echo kaputt >&2; exit 1"},
       0,
       {R"("seq":0,"stream":"stderr","data":"kaputt\n","exit":0})"},
       R"("seq":0,"done":true,"exit":1,"chunks":1})",
       {R"(» [@] sh -c "echo kaputt >&2; exit 1")", "          @ │ kaputt", "← [@] exit=1  Nms"},
       0},
      {"both streams share one numbering and one echo line",
       {"sh", "-c",
        "printf a; until [ -e 1 ]; do sleep 0.05; done; printf b >&2; "
        "until [ -e 2 ]; do sleep 0.05; done; echo c"},
       0,
       {R"("seq":0,"stream":"stdout","data":"a","exit":0})",
        R"("seq":1,"stream":"stderr","data":"b","exit":0})",
        R"("seq":2,"stream":"stdout","data":"c\n","exit":0})"},
       R"("seq":0,"done":true,"exit":0,"chunks":3})",
       {R"(» [@] sh -c "printf a; until [ -e 1 ]; do sleep 0.05; done; printf b >&2; )"
        R"(until [ -e 2 ]; do sleep 0.05; done; echo c")",
        "          @ │ abc", "← [@] exit=0  Nms"},
       0,
       2},
      {"killed by a signal: no exit status",
       {"sh", "-c", "kill -KILL $$"},
       0,
       {},
       R"("seq":0,"done":true,"exit":-1})",
       {R"(» [@] sh -c "kill -KILL $$")", "← [@] exit=-1  Nms"},
       0},
      {"time limit",
       {"sleep", "30"},
       1,
       {},
       R"("seq":0,"done":true,"exit":-1,"signal":"timeout"})",
       {"» [@] sleep 30", "← [@] exit=-1  Nms  signal=timeout"},
       1000},
      {"<&>, 0x84, U+2028 and ESC in the output",
       {"printf", "<&>\\204\\342\\200\\250\\033[31m\\n"},
       0,
       {R"("seq":0,"stream":"stdout","data":"\u003c\u0026\u003e\ufffd\u2028\u001b[31m\n","exit":0})"},
       R"("seq":0,"done":true,"exit":0,"chunks":1})",
       {R"(» [@] printf "<&>\\204\\342\\200\\250\\033[31m\\n")",
        R"(          @ │ <&>\x84\u2028^[[31m)", "← [@] exit=0  Nms"},
       0},
      {"<&>, ESC and U+2028 in an argument",
       {"sh", "-c", "printf '%s\\n' \"$0\"", "<&>\x1b\u2028"},
       0,
       {R"("seq":0,"stream":"stdout","data":"\u003c\u0026\u003e\u001b\u2028\n","exit":0})"},
       R"("seq":0,"done":true,"exit":0,"chunks":1})",
       {R"(» [@] sh -c "printf '%s\\n' \"$0\"" "<&>\x1b\u2028")", R"(          @ │ <&>^[\u2028)",
        "← [@] exit=0  Nms"},
       0},
      {"an unfinished character at the end goes out alone",
       {"printf", "x\\303"},
       0,
       {R"("seq":0,"stream":"stdout","data":"x","exit":0})",
        R"("seq":1,"stream":"stdout","data":"\ufffd","exit":0})"},
       R"("seq":0,"done":true,"exit":0,"chunks":2})",
       {R"(» [@] printf "x\\303")", R"(          @ │ x\xc3)", "← [@] exit=0  Nms"},
       0},
  };

  // All at once: they are independent, and the slow ones overlap.
  std::vector<proto::Command> cmds;
  std::vector<std::unique_ptr<TempDir>> gateDirs;
  std::vector<std::chrono::steady_clock::time_point> sentAt;
  for (const Case& c : cases) {
    proto::Command cmd = command(c.argv);
    cmd.TimeoutS = c.timeoutS;
    gateDirs.push_back(c.gates > 0 ? std::make_unique<TempDir>() : nullptr);
    if (c.gates > 0) cmd.Dir = gateDirs.back()->path().string();
    sentAt.push_back(std::chrono::steady_clock::now());
    send(cmd);
    cmds.push_back(std::move(cmd));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const proto::Command& cmd = cmds[i];
    const std::string tag = tagOf(cmd);
    SCOPED_TRACE(std::string(c.name) + " (" + tag + ")");
    for (int gate = 1; gate <= c.gates; ++gate) {
      ASSERT_TRUE(results().waitCount(cmd.ID, static_cast<std::size_t>(gate), kWait)) << console();
      writeFile(gateDirs[i]->path() / std::to_string(gate), "");
    }
    const std::vector<std::string> payloads = awaitDone(cmd);
    const Outcome got = outcomeOf(payloads);
    ASSERT_EQ(got.finals.size(), 1u) << ::testing::PrintToString(payloads) << console();

    std::vector<std::string> chunks;
    for (const std::string& p : got.chunks) {
      const Shape s = shapeOf(p, cmd.ID, kAgent);
      EXPECT_TRUE(s.ok) << p;
      chunks.push_back(s.rest);
    }
    EXPECT_EQ(chunks, c.chunks) << ::testing::PrintToString(payloads);
    const Shape final = shapeOf(got.finals[0], cmd.ID, kAgent);
    EXPECT_TRUE(final.ok) << got.finals[0];
    EXPECT_EQ(final.rest, c.final);
    // The time limit starts before the process does, and "ms" counts from the process start:
    // "ms" may fall short of the limit, the time from sending to the final result cannot.
    EXPECT_GE(results().doneAt(cmd.ID) - sentAt[i], std::chrono::milliseconds(c.minMs));
    if (c.minMs > 0) {
      EXPECT_LT(final.ms, c.minMs + 5000);
    }

    EXPECT_TRUE(waitEndLine(agent(), tag));
    std::vector<std::string> want;
    for (const std::string& l : c.console) want.push_back(withTag(l, tag));
    EXPECT_EQ(linesOf(agent(), tag), want) << console();
  }
}

// ---- The output cap: 1048576 bytes for both streams together.

TEST_F(CommandsTest, OutputCapOfBothStreams) {
  constexpr std::size_t kCap = 1048576;
  struct Case {
    const char* name;
    std::string script;
    bool truncated;
    // The script waits in its working directory for a file "1", made once the results carry
    // the whole cap: only then has the agent read all of standard output.
    bool gated = false;
  };
  const std::vector<Case> cases = {
      {"exactly the cap", "head -c 1048576 /dev/zero | tr '\\0' a", false},
      {"one byte more", "head -c 1048577 /dev/zero | tr '\\0' a", true},
      {"the cap on stdout, then one byte on stderr",
       "head -c 1048576 /dev/zero | tr '\\0' a; until [ -e 1 ]; do sleep 0.05; done; "
       "printf b >&2",
       true, true},
      // Everything beyond the cap is read and dropped: the writer is never held up.
      {"four times the cap", "head -c 4194304 /dev/zero | tr '\\0' a", true},
  };
  // One after the other, so that their megabyte echo lines do not meet on the console (see
  // LongEchoLinesOfConcurrentCommandsStayWhole).
  for (const Case& c : cases) {
    proto::Command cmd = command({"sh", "-c", c.script});
    const TempDir gateDir;
    if (c.gated) cmd.Dir = gateDir.path().string();
    send(cmd);
    const std::string tag = tagOf(cmd);
    SCOPED_TRACE(std::string(c.name) + " (" + tag + ")");
    if (c.gated) {
      ASSERT_TRUE(results().waitOutput(cmd.ID, kCap, 30s)) << console();
      writeFile(gateDir.path() / "1", "");
    }
    const Outcome got = outcomeOf(awaitDone(cmd, 30s));
    ASSERT_EQ(got.finals.size(), 1u) << console();
    // The final result counts the chunks that went out before it.
    const std::string counted = ",\"chunks\":" + std::to_string(got.chunks.size()) + "}";
    EXPECT_EQ(shapeOf(got.finals[0], cmd.ID, kAgent).rest,
              (c.truncated ? R"("seq":0,"done":true,"exit":0,"truncated":true)"
                           : R"("seq":0,"done":true,"exit":0)") +
                  counted);

    std::string data;
    for (std::size_t k = 0; k < got.chunkRecords.size(); ++k) {
      const proto::Result& r = got.chunkRecords[k];
      ASSERT_EQ(r.Seq, static_cast<std::int64_t>(k)) << "numbers without gaps";
      EXPECT_EQ(r.Stream, "stdout");
      EXPECT_LE(r.Data.size(), 16387u);
      data += r.Data;
    }
    EXPECT_EQ(data.size(), kCap);
    EXPECT_EQ(data.find_first_not_of('a'), std::string::npos);

    const std::string echo = std::string(10, ' ') + tag + " │ " + std::string(kCap, 'a');
    EXPECT_TRUE(waitLine(agent(), echo)) << "one echo line of the published bytes";

    EXPECT_TRUE(waitEndLine(agent(), tag));
    const std::vector<std::string> lines = linesOf(agent(), tag);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.back(),
        withTag(c.truncated ? "← [@] exit=0  Nms  (Ausgabe gekappt)" : "← [@] exit=0  Nms", tag));
  }
}

// Every console line is one write, also when standard error is a pipe and the line is longer
// than the pipe writes the system keeps whole: lines of different commands never mix.
TEST_F(CommandsTest, LongEchoLinesOfConcurrentCommandsStayWhole) {
  const std::vector<char> letters = {'a', 'b', 'c', 'd'};
  std::vector<proto::Command> cmds;
  for (char letter : letters) {
    cmds.push_back(
        command({"sh", "-c", std::string("head -c 1048576 /dev/zero | tr '\\0' ") + letter}));
    send(cmds.back());
  }
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    const std::string tag = tagOf(cmds[i]);
    ASSERT_EQ(outcomeOf(awaitDone(cmds[i], 30s)).finals.size(), 1u) << console();
    // The console may come after the results: it is read on its own path.
    EXPECT_TRUE(waitLine(agent(),
                         std::string(10, ' ') + tag + " │ " + std::string(1048576, letters[i])))
        << "the echo line of " << tag << " is mixed with other console output";
  }
}

// ---- Working directory and environment additions.

TEST_F(CommandsTest, WorkingDirectoryAndEnvironment) {
  TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "mein ordner";
  std::filesystem::create_directory(dir);
  proto::Command cmd = command({"sh", "-c",
                                "pwd; printf '%s|%s|%s|%s\\n' \"$A_EINS\" \"$B_ZWEI\" \"$PATH\" "
                                "\"$TOVA_USER\""});
  cmd.Dir = dir.string();
  // PATH replaces the agent's own for the child, while the program is still found by the
  // agent's PATH.
  cmd.Env = {
      {"B_ZWEI", "zwei wörter"}, {"A_EINS", "eins"}, {"PATH", "/nirgends"}, {"E", "\x1b\u2028"}};
  send(cmd);
  const Outcome got = outcomeOf(awaitDone(cmd));
  ASSERT_EQ(got.finals.size(), 1u) << console();
  // pwd and printf write apart: one chunk or two, as the output happens to come.
  EXPECT_EQ(shapeOf(got.finals[0], cmd.ID, kAgent).rest,
            R"("seq":0,"done":true,"exit":0,"chunks":)" + std::to_string(got.chunkRecords.size()) +
                "}");
  std::string data;
  for (const proto::Result& r : got.chunkRecords) data += r.Data;
  EXPECT_EQ(data, dir.string() + "\neins|zwei wörter|/nirgends|" + kAgent + "\n");

  // The detail lines follow the command line directly, keys in byte order. The console is read
  // on its own path: it is complete up to the command's end line once that is there.
  const std::string tag = tagOf(cmd);
  ASSERT_TRUE(waitEndLine(agent(), tag)) << console();
  const std::vector<std::string> lines = consoleLines(agent());
  std::size_t at = 0;
  while (at < lines.size() && lines[at].rfind("» [" + tag + "] ", 0) != 0) ++at;
  ASSERT_LT(at + 5, lines.size()) << console();
  const std::vector<std::string> details(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                         lines.begin() + static_cast<std::ptrdiff_t>(at) + 6);
  const std::vector<std::string> want = {
      "         im Verzeichnis \"" + dir.string() + "\"",
      "         mit A_EINS=eins",
      "         mit \"B_ZWEI=zwei wörter\"",
      R"(         mit "E=\x1b\u2028")",
      "         mit PATH=/nirgends",
  };
  EXPECT_EQ(details, want) << console();
}

// ---- Commands that get an error result instead of a process.

TEST_F(CommandsTest, EmptyCommandsGetAnErrorResultAndNoConsoleLine) {
  const std::vector<std::vector<std::string>> argvs = {{}, {""}, {" "}, {"\u3000\t", "echo"}};
  std::vector<proto::Command> cmds;
  for (const auto& argv : argvs) {
    cmds.push_back(command(argv));
    send(cmds.back());
  }
  for (const proto::Command& cmd : cmds) {
    SCOPED_TRACE(cmd.ID);
    const std::vector<std::string> got = awaitDone(cmd);
    ASSERT_EQ(got.size(), 1u) << console();
    EXPECT_EQ(shapeOf(got[0], cmd.ID, kAgent).rest,
              R"("seq":0,"done":true,"exit":-1,"err":"leerer befehl"})");
    EXPECT_EQ(
        countLines(agent(),
                   [&](const std::string& l) { return l.find(tagOf(cmd)) != std::string::npos; }),
        0u);
  }
}

TEST_F(CommandsTest, FailedStartsAreLoggedAndAnswered) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string dir;
    std::map<std::string, std::string> env;
    std::string mentions;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"missing program", {"tova-gibt-es-nicht", "x"}, "", {}, "tova-gibt-es-nicht"},
      {"program name with a leading blank, kept as it is", {" true"}, "", {}, " true"},
      {"missing working directory", {"true"}, "/tova-gibt-es-nicht", {}, "/tova-gibt-es-nicht"},
      {"NUL in an environment value", {"true"}, "", {{"E", std::string("a\0b", 3)}}, ""},
  };
  std::vector<proto::Command> cmds;
  for (const Case& c : cases) {
    proto::Command cmd = command(c.argv);
    cmd.Dir = c.dir;
    cmd.Env = c.env;
    send(cmd);
    cmds.push_back(std::move(cmd));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const proto::Command& cmd = cmds[i];
    const std::string tag = tagOf(cmd);
    SCOPED_TRACE(std::string(cases[i].name) + " (" + tag + ")");
    const std::vector<std::string> got = awaitDone(cmd);
    ASSERT_EQ(got.size(), 1u) << console();
    const base::Result<proto::Result> r = proto::ReadResult(got[0]);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Err.empty());
    EXPECT_NE(r->Err.find(cases[i].mentions), std::string::npos) << r->Err;
    std::string errJSON;
    proto::AppendJSONString(errJSON, r->Err);
    EXPECT_EQ(shapeOf(got[0], cmd.ID, kAgent).rest,
              R"("seq":0,"done":true,"exit":-1,"err":)" + errJSON + "}");
    EXPECT_TRUE(waitEndLine(agent(), tag));
    const std::vector<std::string> lines = linesOf(agent(), tag);
    ASSERT_EQ(lines.size(), 2u) << console();
    EXPECT_EQ(lines[1], "← [" + tag + "] Start fehlgeschlagen: " + r->Err);
  }
}

// ---- Refusals.

TEST_F(CommandsTest, ReplaysRunOnceAndGetNoSecondResult) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string first;  // the first delivery's only or final result, without "ms"
  };
  const std::vector<Case> cases = {
      {"a command that runs", {"true"}, R"("seq":0,"done":true,"exit":0})"},
      {"an empty command", {}, R"("seq":0,"done":true,"exit":-1,"err":"leerer befehl"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Command cmd = command(c.argv);
    cmd.ID += "-mit-langem-namen";  // the refusal shows its first 8 bytes
    const std::string envelope = suite_->signer.envelope(cmd);
    sendRaw(envelope);
    const std::vector<std::string> first = awaitDone(cmd);
    ASSERT_EQ(first.size(), 1u) << console();
    EXPECT_EQ(shapeOf(first[0], cmd.ID, kAgent).rest, c.first);

    sendRaw(envelope);
    ASSERT_TRUE(
        waitLine(agent(), "ABGELEHNT (doppelt): Auftrag " + shortOf(cmd.ID) + " kam bereits"))
        << console();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(results().of(cmd.ID).size(), 1u);
    EXPECT_EQ(
        countLines(agent(),
                   [&](const std::string& l) { return l.rfind("» [" + tagOf(cmd) + "]", 0) == 0; }),
        c.argv.empty() ? 0u : 1u);
  }
}

TEST_F(CommandsTest, CommandForAnotherAgentIsOnlyLoggedAndNotRemembered) {
  proto::Command cmd = command({"true"});
  cmd.Agent = "anderer pc";
  send(cmd);
  ASSERT_TRUE(waitLine(agent(), "ABGELEHNT (falscher Empfänger): Auftrag " + shortOf(cmd.ID) +
                                    " ist an \"anderer pc\" gerichtet"))
      << console();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(results().of(cmd.ID).empty());

  // The same ID for this agent is no replay.
  cmd.Agent = kAgent;
  send(cmd);
  const std::vector<std::string> got = awaitDone(cmd);
  ASSERT_EQ(got.size(), 1u) << console();
  EXPECT_EQ(shapeOf(got[0], cmd.ID, kAgent).rest, R"("seq":0,"done":true,"exit":0})");
}

TEST_F(CommandsTest, TimeWindowBoundsAreInclusive) {
  struct Case {
    std::int64_t offset;  // Ts relative to now
    bool accepted;
  };
  const std::vector<Case> cases = {{-90, true}, {30, true}, {-91, false}, {31, false}};
  // A second that turns between taking now and the agent's check shifts every age by one; then
  // the round is repeated. Rounds start just after a second has begun, so this is rare.
  for (int round = 0;; ++round) {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(1s - (sinceEpoch % 1s) + 5ms);
    // Not std::time: glibc reads it from the coarse clock, which may still show the second
    // before the one system_clock (and so the agent) is in.
    const auto secondsNow = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    const std::int64_t now = secondsNow();
    std::vector<proto::Command> cmds;
    for (const Case& c : cases) {
      proto::Command cmd = command({"true"});
      cmd.Ts = now + c.offset;
      send(cmd);
      cmds.push_back(std::move(cmd));
    }
    // The results, and for a refusal its console line with the age the agent saw: a turned
    // second shows in either.
    std::vector<std::string> got;
    std::vector<std::string> want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::vector<std::string> results = awaitDone(cmds[i]);
      got.push_back(results.empty() ? "(nichts)"
                                    : shapeOf(results.back(), cmds[i].ID, kAgent).rest);
      want.push_back(
          cases[i].accepted
              ? R"("seq":0,"done":true,"exit":0})"
              : R"("seq":0,"done":true,"exit":-1,"err":"auftrag außerhalb des zeitfensters"})");
      if (cases[i].accepted) continue;
      const std::string refusal = "ABGELEHNT (Zeitfenster): Auftrag " + shortOf(cmds[i].ID) + " ist ";
      const auto isRefusal = [&](const std::string& l) { return l.rfind(refusal, 0) == 0; };
      // The line is logged before the result is published, but read on its own path.
      waitLines(agent(), isRefusal, 1, kWait);
      const std::vector<std::string> lines = consoleLines(agent());
      const auto line = std::find_if(lines.begin(), lines.end(), isRefusal);
      got.push_back(line == lines.end() ? "(keine Zeile)" : *line);
      want.push_back(refusal + std::to_string(-cases[i].offset) + "s alt");
    }
    const bool secondTurned = secondsNow() != now;
    if (got != want && secondTurned && round < 3) continue;
    EXPECT_EQ(got, want) << console();
    break;
  }
}

TEST_F(CommandsTest, EnvelopeRefusalsAreLoggedAndNotAnswered) {
  const Signer stranger;
  const proto::Command foreign = command({"true"});
  const proto::Command altered = command({"true"});
  const std::string alteredPayload = proto::WriteCommand(altered);
  const std::string validSig = suite_->signer.sign(alteredPayload);
  struct Case {
    const char* name;
    std::string message;
    std::string line;  // the whole line, or with prefixOnly its beginning (something follows)
    bool prefixOnly;
  };
  const std::string refused = "ABGELEHNT (Signatur/Format): ";
  const std::vector<Case> cases = {
      {"not JSON", "kein json", refused + "envelope unlesbar: ", true},
      {"sig not Base64", R"({"payload":"e30=","sig":"***"})",
       refused + "envelope unlesbar: ", true},
      {"no sig", R"({"payload":"e30="})", refused + "signatur fehlt oder hat falsche länge", false},
      {"null", "null", refused + "signatur fehlt oder hat falsche länge", false},
      {"sig of 63 bytes", proto::WriteEnvelope({alteredPayload, validSig.substr(0, 63)}),
       refused + "signatur fehlt oder hat falsche länge", false},
      {"signed by another key", stranger.envelope(foreign), refused + "signatur stimmt nicht",
       false},
      {"payload changed after signing", proto::WriteEnvelope({alteredPayload + " ", validSig}),
       refused + "signatur stimmt nicht", false},
      {"signed payload not JSON", suite_->signer.envelopeOf("kein json"),
       refused + "auftrag unlesbar: ", true},
      {"signed payload empty", suite_->signer.envelopeOf(""), refused + "auftrag unlesbar: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto matches = [&](const std::string& l) {
      return c.prefixOnly ? l.rfind(c.line, 0) == 0 && l.size() > c.line.size() : l == c.line;
    };
    const std::size_t before = countLines(agent(), matches);
    sendRaw(c.message);
    EXPECT_TRUE(waitLines(agent(), matches, before + 1, kWait)) << console();
  }
  // The agent serves on; the refused commands got nothing.
  const proto::Command after = command({"true"});
  send(after);
  EXPECT_EQ(awaitDone(after).size(), 1u) << console();
  EXPECT_TRUE(results().of(foreign.ID).empty());
  EXPECT_TRUE(results().of(altered.ID).empty());
}

// ---- Bounded reading.

TEST_F(CommandsTest, GrandchildHoldingThePipeDoesNotHoldTheResult) {
  // The grandchild holds the pipes far longer than the bound below, which leaves room for a
  // slow machine (the agent waits about 2 s for the pipes once the process has ended).
  TempDir dir;
  proto::Command cmd = command({"sh", "-c", "sleep 25 & echo $! > grandchild; echo gestartet"});
  cmd.Dir = dir.path().string();
  const auto start = std::chrono::steady_clock::now();
  send(cmd);
  const Outcome got = outcomeOf(awaitDone(cmd));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(got.finals.size(), 1u) << console();
  EXPECT_LT(took, 12s);
  ASSERT_EQ(got.chunks.size(), 1u);
  EXPECT_EQ(shapeOf(got.chunks[0], cmd.ID, kAgent).rest,
            R"("seq":0,"stream":"stdout","data":"gestartet\n","exit":0})");
  EXPECT_EQ(shapeOf(got.finals[0], cmd.ID, kAgent).rest, R"("seq":0,"done":true,"exit":0,"chunks":1})");
  // Nobody's child now: it is not left behind for the rest of its 25 s.
  ::kill(static_cast<pid_t>(std::stol(readFile(dir.path() / "grandchild"))), SIGKILL);
}

// ---- The end of the session, with an agent of its own.

TEST_F(CommandsTest, SessionEndStopsRunningCommandsWithResults) {
  const std::string name = "pc-ende";
  suite_->control.watch(name);
  std::unique_ptr<ChildProcess> p = startAgent(suite_->broker, suite_->signer, name);
  std::vector<proto::Command> cmds;
  // Each command prints a line once its process runs: one that was only admitted when the
  // session ended would never be started, and the test is about commands that run.
  for (int i = 0; i < 2; ++i) {
    proto::Command cmd = command({"sh", "-c", "echo running; exec sleep 30"});
    cmd.Agent = name;
    suite_->control.send(name, suite_->signer.envelope(cmd));
    ASSERT_TRUE(waitLine(*p, std::string(10, ' ') + tagOf(cmd) + " │ running")) << consoleTail(*p);
    cmds.push_back(std::move(cmd));
  }
  p->sendSignal(SIGINT);
  ASSERT_EQ(p->waitExit(kWait), 0) << consoleTail(*p);
  EXPECT_TRUE(waitLine(*p, "2 laufende(r) Befehl(e) abgebrochen", 0ms)) << consoleTail(*p);
  for (const proto::Command& cmd : cmds) {
    SCOPED_TRACE(cmd.ID);
    const std::vector<std::string> got =
        results().waitDone(cmd.ID, kWait).value_or(std::vector<std::string>{});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(shapeOf(got[0], cmd.ID, name).rest,
              R"("seq":0,"stream":"stdout","data":"running\n","exit":0})");
    EXPECT_EQ(shapeOf(got[1], cmd.ID, name).rest,
              R"("seq":0,"done":true,"exit":-1,"signal":"sitzungsende","chunks":1})");
    EXPECT_TRUE(waitEndLine(*p, tagOf(cmd)));
    EXPECT_EQ(
        linesOf(*p, tagOf(cmd)),
        (std::vector<std::string>{"» [" + tagOf(cmd) + R"(] sh -c "echo running; exec sleep 30")",
                                  std::string(10, ' ') + tagOf(cmd) + " │ running",
                                  "← [" + tagOf(cmd) + "] exit=-1  Nms  signal=sitzungsende"}));
  }
}

}  // namespace
}  // namespace itest
