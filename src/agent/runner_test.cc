#include "agent/runner.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/console_recorder.h"
#include "base/render.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;

using Console = base::ConsoleRecorder;

// The members of one result's JSON text, each value as written (strings with their quotes).
std::map<std::string, std::string> members(const std::string& json) {
  std::map<std::string, std::string> out;
  std::size_t i = 1;
  while (i < json.size() && json[i] == '"') {
    const std::size_t keyEnd = json.find('"', i + 1);
    const std::string key = json.substr(i + 1, keyEnd - i - 1);
    const std::size_t v = keyEnd + 2;
    std::size_t end = 0;
    if (json[v] == '"') {
      std::size_t j = v + 1;
      while (json[j] != '"') j += json[j] == '\\' ? 2u : 1u;
      end = j + 1;
    } else {
      end = json.find_first_of(",}", v);
    }
    out[key] = json.substr(v, end - v);
    i = end + 1;
  }
  return out;
}

std::string jsonText(std::string_view s) {
  std::string out;
  proto::AppendJSONString(out, s);
  return out;
}

struct Published {
  std::string topic;
  std::map<std::string, std::string> m;
};

class Recorder {
 public:
  PublishFn fn() {
    return [this](const std::string& topic, std::string payload) {
      std::lock_guard lock(mu_);
      got_.push_back({topic, members(payload)});
    };
  }
  std::vector<Published> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<Published> got_;
};

struct RunnerTest : ::testing::Test {
  Console console;
  Recorder published;
  std::shared_ptr<agent> a;

  RunnerTest() {
    config cfg;
    cfg.agentID = "buero-1";
    cfg.prefix = "tova";
    a = agent::newAgent(cfg, std::string(32, 'k'), "anna", [] { return kNow; });
  }

  static proto::Command command(std::string id, std::vector<std::string> argv) {
    proto::Command c;
    c.ID = std::move(id);
    c.Agent = "buero-1";
    c.Ts = kNow;
    c.Argv = std::move(argv);
    return c;
  }

  static proto::Command shell(std::string id, const std::string& script) {
    return command(std::move(id), {"/bin/sh", "-c", script});
  }

  void runIt(const proto::Command& c) {
    ASSERT_TRUE(a->begin());
    run(a, published.fn(), c);
    a->end();
  }

  // The one result with "done", which must be the last published.
  std::map<std::string, std::string> last() {
    const auto got = published.got();
    EXPECT_FALSE(got.empty());
    if (got.empty()) return {};
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].m.count("done"), 0u);
    EXPECT_EQ(got.back().m.at("done"), "true");
    return got.back().m;
  }

  // The concatenated output of one stream, in Seq order, as JSON text without quotes.
  std::string output(const std::string& stream) {
    std::map<std::int64_t, std::string> bySeq;
    for (const auto& p : published.got()) {
      if (p.m.count("stream") && p.m.at("stream") == jsonText(stream)) {
        const std::string& d = p.m.at("data");
        bySeq[std::stoll(p.m.at("seq"))] += d.substr(1, d.size() - 2);
      }
    }
    std::string out;
    for (const auto& [seq, d] : bySeq) out += d;
    return out;
  }

  bool hasLine(const std::string& line) {
    for (const auto& l : console.lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool hasLinePrefix(const std::string& prefix) {
    for (const auto& l : console.lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(RunnerTest, ExitCodeOutputAndLines) {
  runIt(shell("abcdef123", "echo out; echo err >&2; exit 3"));
  const auto got = published.got();
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> seqs;
  for (const auto& p : got) {
    EXPECT_EQ(p.topic, "tova/buero-1/res");
    EXPECT_EQ(p.m.at("id"), jsonText("abcdef123"));
    EXPECT_EQ(p.m.at("agent"), jsonText("buero-1"));
    seqs.insert(p.m.at("seq"));
  }
  EXPECT_EQ(output("stdout"), "out\\n");
  EXPECT_EQ(output("stderr"), "err\\n");
  EXPECT_EQ(seqs, (std::set<std::string>{"0", "1"}));  // the final result carries seq 0 too
  const auto fin = last();
  EXPECT_EQ(fin.at("exit"), "3");
  EXPECT_EQ(fin.count("signal"), 0u);
  EXPECT_EQ(fin.count("truncated"), 0u);
  EXPECT_EQ(fin.count("err"), 0u);

  EXPECT_TRUE(hasLine("» [abcd] /bin/sh -c \"echo out; echo err >&2; exit 3\""));
  EXPECT_TRUE(hasLine("          abcd \u2502 out"));
  EXPECT_TRUE(hasLine("          abcd \u2502 err"));
  EXPECT_TRUE(hasLinePrefix("← [abcd] exit=3  "));
  const auto lines = console.lines();
  EXPECT_EQ(lines.back().rfind("ms"), lines.back().size() - 2) << lines.back();
}

TEST_F(RunnerTest, ShortIdentifierIsTheWholeTag) {
  runIt(command("abc", {"true"}));
  EXPECT_TRUE(hasLine("» [abc] true"));
  EXPECT_TRUE(hasLinePrefix("← [abc] exit=0  "));
  const auto fin = last();
  EXPECT_EQ(fin.at("exit"), "0");
}

// The operator's name stands in the command's line; the command runs and reports as without it.
TEST_F(RunnerTest, OperatorNameInTheCommandLine) {
  proto::Command c = shell("anna", "echo hi");
  c.By = "Anna Beispiel";
  runIt(c);
  EXPECT_TRUE(hasLine("» [anna] von Anna Beispiel: /bin/sh -c \"echo hi\"")) << console.text();
  EXPECT_TRUE(hasLine("          anna \u2502 hi"));
  EXPECT_EQ(last().at("exit"), "0");
}

TEST_F(RunnerTest, BothStreamsShareOneSequence) {
  runIt(shell("seq1", "i=0; while [ $i -lt 100 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"));
  const auto got = published.got();
  std::set<std::int64_t> seqs;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) seqs.insert(std::stoll(got[i].m.at("seq")));
  EXPECT_EQ(seqs.size(), got.size() - 1);  // each number used once
  EXPECT_EQ(*seqs.begin(), 0);
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::int64_t>(got.size()) - 2);  // without gaps
  std::string want;
  for (int i = 0; i < 100; ++i) want += "o" + std::to_string(i) + "\\n";
  EXPECT_EQ(output("stdout"), want);
  EXPECT_EQ(last().at("exit"), "0");
}

TEST_F(RunnerTest, TimeLimitEndsTheProcess) {
  auto c = command("time1", {"sleep", "30"});
  c.TimeoutS = 1;
  const auto start = std::chrono::steady_clock::now();
  runIt(c);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);  // the limit runs from before the start
  EXPECT_LT(took, 10s);
  const auto fin = last();
  EXPECT_EQ(fin.at("exit"), "-1");
  EXPECT_EQ(fin.at("signal"), jsonText("timeout"));
  // ms counts from the process start, which comes a moment after the limit began.
  EXPECT_GE(std::stoll(fin.at("ms")), 500);
  EXPECT_TRUE(hasLinePrefix("← [time] exit=-1  "));
  const auto lines = console.lines();
  EXPECT_NE(lines.back().find("ms  signal=timeout"), std::string::npos) << lines.back();
}

TEST_F(RunnerTest, SessionEndStopsRunningCommand) {
  ASSERT_TRUE(a->begin());
  std::thread task([&] {
    run(a, published.fn(), shell("sess", "echo gestartet; exec sleep 30"));
    a->end();
  });
  // The command's line comes at admission, before its process starts; a session ending in
  // between leaves nothing to stop. Its first output shows the process running.
  while (!hasLine("          sess \u2502 gestartet")) std::this_thread::sleep_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a->shutdown(5s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  task.join();
  const auto fin = last();
  EXPECT_EQ(fin.at("exit"), "-1");
  EXPECT_EQ(fin.at("signal"), jsonText("sitzungsende"));
  EXPECT_EQ(console.text().find("WARNUNG"), std::string::npos);
  EXPECT_NE(console.lines().back().find("  signal=sitzungsende"), std::string::npos);
}

TEST_F(RunnerTest, TimeWindowBounds) {
  struct Case {
    std::int64_t ts;
    bool accepted;
    std::string age;
  };
  const std::vector<Case> cases = {
      {kNow - 90, true, ""},
      {kNow - 91, false, "91"},
      {kNow + 30, true, ""},
      {kNow + 31, false, "-31"},
      {std::numeric_limits<std::int64_t>::min(), false, "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::max(), false, "-9223372035154775807"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Recorder rec;
    const std::string id = "window-" + std::to_string(n++);
    auto cmd = command(id, {"true"});
    cmd.Ts = c.ts;
    ASSERT_TRUE(a->begin());
    run(a, rec.fn(), cmd);
    a->end();
    const auto got = rec.got();
    ASSERT_EQ(got.size(), 1u) << c.ts;
    if (c.accepted) {
      EXPECT_EQ(got[0].m.at("exit"), "0") << c.ts;
      EXPECT_EQ(got[0].m.count("err"), 0u) << c.ts;
    } else {
      EXPECT_EQ(got[0].m.at("exit"), "-1") << c.ts;
      EXPECT_EQ(got[0].m.at("done"), "true") << c.ts;
      EXPECT_EQ(got[0].m.at("err"), jsonText("auftrag außerhalb des zeitfensters")) << c.ts;
      EXPECT_TRUE(hasLine("ABGELEHNT (Zeitfenster): Auftrag " + std::string(base::shortID(id)) + " ist " +
                          c.age + "s alt"))
          << c.ts;
    }
  }
}

TEST_F(RunnerTest, ReplayRunsOnce) {
  const auto c = command("123456789", {"true"});
  runIt(c);
  runIt(c);
  EXPECT_EQ(published.got().size(), 1u);
  EXPECT_TRUE(hasLine("ABGELEHNT (doppelt): Auftrag 12345678 kam bereits"));
}

TEST_F(RunnerTest, EmptyIdentifierIsReplayGuardedToo) {
  runIt(command("", {"true"}));
  runIt(command("", {"true"}));
  EXPECT_EQ(published.got().size(), 1u);
  EXPECT_TRUE(hasLine("ABGELEHNT (doppelt): Auftrag  kam bereits"));
}

TEST_F(RunnerTest, OtherAgentGetsOnlyAConsoleLineAndIsNotRecorded) {
  auto c = command("fremd-0001", {"true"});
  c.Agent = "buero 2";
  runIt(c);
  EXPECT_TRUE(published.got().empty());
  EXPECT_TRUE(
      hasLine("ABGELEHNT (falscher Empfänger): Auftrag fremd-00 ist an \"buero 2\" gerichtet"));
  c.Agent = "buero-1";  // not recorded by the replay guard: the same identifier still runs
  runIt(c);
  EXPECT_EQ(last().at("exit"), "0");
}

TEST_F(RunnerTest, CommandBoundToAnotherRunOfTheAgentIsRefused) {
  struct Case {
    const char* id;
    std::string session;
    bool accepted;
  };
  const Case cases[] = {
      {"ses1-abc", "", true},                     // from a control side that does not bind
      {"ses2-abc", runSession(), true},           // bound to this run
      {"ses3-abc", std::string(32, '0'), false},  // bound to an earlier run
      {"ses4-abc", runSession() + "0", false},    // anything else is another run too
  };
  for (const Case& c : cases) {
    Recorder rec;
    auto cmd = command(c.id, {"true"});
    cmd.Session = c.session;
    ASSERT_TRUE(a->begin());
    run(a, rec.fn(), cmd);
    a->end();
    const auto got = rec.got();
    ASSERT_EQ(got.size(), 1u) << c.id;
    const std::string refusal = "ABGELEHNT (andere Sitzung): Auftrag " + std::string(c.id) +
                                " gilt einer früheren Sitzung des Agenten";
    if (c.accepted) {
      EXPECT_EQ(got[0].m.at("exit"), "0") << c.id;
      EXPECT_FALSE(hasLine(refusal)) << c.id;
    } else {
      EXPECT_EQ(got[0].m.at("exit"), "-1") << c.id;
      EXPECT_EQ(got[0].m.at("done"), "true") << c.id;
      EXPECT_EQ(got[0].m.at("err"), jsonText("auftrag gilt einer anderen sitzung")) << c.id;
      EXPECT_TRUE(hasLine(refusal)) << console.text();
      EXPECT_FALSE(hasLinePrefix("» [" + std::string(c.id).substr(0, 4) + "]")) << c.id;
    }
  }
}

TEST_F(RunnerTest, BrokerLoginIsNotPassedToCommands) {
  ASSERT_EQ(::setenv("TOVA_PASS", "geheim-pw", 1), 0);
  ASSERT_EQ(::setenv("TOVA_CODE", "GEHEIMCODE12", 1), 0);
  ASSERT_EQ(::setenv("TOVA_USER", "anna", 1), 0);
  runIt(command("envsecret", {"env"}));
  ::unsetenv("TOVA_PASS");
  ::unsetenv("TOVA_CODE");
  ::unsetenv("TOVA_USER");
  const std::string out = output("stdout");
  EXPECT_EQ(out.find("geheim-pw"), std::string::npos) << out;
  EXPECT_EQ(out.find("GEHEIMCODE12"), std::string::npos) << out;
  EXPECT_NE(out.find("TOVA_USER=anna"), std::string::npos) << out;  // other variables stay
  EXPECT_EQ(last().at("exit"), "0");
}

// The identifier and the start error carry text of the command; the console shows it rendered,
// so an identifier cannot hide the command's lines, move the cursor or set the window title.
TEST_F(RunnerTest, IdentifierAndStartErrorRenderedOnTheConsole) {
  runIt(shell("\x1b[8mX", "echo hi"));
  EXPECT_TRUE(hasLine("» [^[[8m] /bin/sh -c \"echo hi\""));
  EXPECT_TRUE(hasLine("          ^[[8m \u2502 hi"));
  EXPECT_TRUE(hasLinePrefix("← [^[[8m] exit=0  "));
  EXPECT_EQ(last().at("id"), jsonText("\x1b[8mX"));  // the control side gets it as it sent it

  auto other = command("\x1b[1A\x1b[2K", {"true"});
  other.Agent = "buero-2";
  runIt(other);
  EXPECT_TRUE(
      hasLine("ABGELEHNT (falscher Empfänger): Auftrag ^[[1A^[[2K ist an buero-2 gerichtet"));

  auto titled = command("dir1", {"true"});
  titled.Dir = "/nonexistent/\x1b]0;titel\x07";
  runIt(titled);
  EXPECT_TRUE(hasLinePrefix("← [dir1] Start fehlgeschlagen: "));
  for (const std::string& l : console.lines()) EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
}

TEST_F(RunnerTest, EmptyCommands) {
  const std::vector<std::vector<std::string>> empties = {{}, {""}, {" "}, {"\t\xe3\x80\x80 "}};
  int n = 0;
  for (const auto& argv : empties) {
    Recorder rec;
    const std::string id = "empty-" + std::to_string(n++);
    ASSERT_TRUE(a->begin());
    run(a, rec.fn(), command(id, argv));
    a->end();
    const auto got = rec.got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].m.at("err"), jsonText("leerer befehl"));
    EXPECT_EQ(got[0].m.at("exit"), "-1");
    // Recorded before it was refused: the second delivery is only a duplicate.
    ASSERT_TRUE(a->begin());
    run(a, rec.fn(), command(id, argv));
    a->end();
    EXPECT_EQ(rec.got().size(), 1u);
  }
  for (const auto& l : console.lines()) {
    EXPECT_EQ(l.rfind("ABGELEHNT (doppelt)", 0), 0u) << l;  // no other console line
  }
}

TEST_F(RunnerTest, MissingProgramFailsToStart) {
  runIt(command("miss", {"/nonexistent/tova-no-such-program"}));
  const auto fin = last();
  EXPECT_EQ(fin.at("exit"), "-1");
  ASSERT_EQ(fin.count("err"), 1u);
  EXPECT_GT(fin.at("err").size(), 2u);
  EXPECT_TRUE(hasLinePrefix("← [miss] Start fehlgeschlagen: "));
}

TEST_F(RunnerTest, LeadingBlankInProgramNamePassesTheCheckAndIsKept) {
  runIt(command("blank", {" true"}));
  EXPECT_TRUE(hasLine("» [blan] \" true\""));
  EXPECT_TRUE(hasLinePrefix("← [blan] Start fehlgeschlagen: "));
  EXPECT_EQ(last().at("exit"), "-1");
}

TEST_F(RunnerTest, DirectoryAndEnvironment) {
  char tmpl[] = "/tmp/tova runner XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto c = shell("envd", "pwd; echo \"$TOVA_B|$TOVA_A\"");
  c.Dir = dir;
  c.Env = {{"TOVA_B", "x y"}, {"TOVA_A", "1"}};
  runIt(c);
  rmdir(dir.c_str());
  EXPECT_EQ(output("stdout"), dir + "\\n" + "x y|1\\n");
  const auto lines = console.lines();
  std::vector<std::string> detail;
  for (const auto& l : lines) {
    if (l.rfind("         ", 0) == 0 && l.rfind("          ", 0) != 0) detail.push_back(l);
  }
  EXPECT_EQ(detail,
            (std::vector<std::string>{"         im Verzeichnis \"" + dir + "\"",
                                      "         mit TOVA_A=1", "         mit \"TOVA_B=x y\""}));
}

TEST_F(RunnerTest, OutputCap) {
  struct Case {
    int bytes;
    bool truncated;
  };
  for (const Case c : {Case{1048576, false}, Case{1048577, true}}) {
    Console own;
    Recorder rec;
    const std::string id = "cap" + std::to_string(c.bytes);
    ASSERT_TRUE(a->begin());
    run(a, rec.fn(), shell(id, "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\000' a"));
    a->end();
    const auto got = rec.got();
    std::size_t total = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) total += got[i].m.at("data").size() - 2;
    EXPECT_EQ(total, 1048576u) << c.bytes;
    const auto& fin = got.back().m;
    EXPECT_EQ(fin.at("exit"), "0");
    EXPECT_EQ(fin.count("truncated"), c.truncated ? 1u : 0u) << c.bytes;
    const std::string end = own.lines().back();
    EXPECT_EQ(end.size() >= 19 && end.compare(end.size() - 19, 19, "  (Ausgabe gekappt)") == 0,
              c.truncated)
        << end;
  }
}

TEST_F(RunnerTest, GrandchildHoldingThePipeDoesNotHoldTheCommand) {
  const auto start = std::chrono::steady_clock::now();
  runIt(shell("gran", "sleep 20 & echo started; echo $! >&2"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(output("stdout"), "started\\n");
  EXPECT_EQ(last().at("exit"), "0");
  // The grandchild is nobody's child now; it is not left behind for 20 s.
  const std::string grandchild = output("stderr");
  ASSERT_GT(grandchild.size(), 2u);
  ::kill(static_cast<pid_t>(std::stol(grandchild)), SIGKILL);
}

// A console that takes the command's echo lines only once released; other lines pass.
class HeldConsole final : public base::ConsoleSink {
 public:
  HeldConsole() : previous_(base::setConsoleSink(this)) {}
  ~HeldConsole() override { base::setConsoleSink(previous_); }
  void write(std::string_view bytes) override {
    if (bytes.find("\u2502") == std::string_view::npos) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  base::ConsoleSink* previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The child writes far more than a pipe holds and then leaves a mark: it gets there while the
// console shows nothing, because the pipes are read on regardless of the console.
TEST_F(RunnerTest, SlowConsoleDoesNotHoldTheChild) {
  const std::string mark = ::testing::TempDir() + "tova-runner-mark-" + std::to_string(::getpid());
  ::unlink(mark.c_str());
  HeldConsole held;
  std::thread runner(
      [&] { runIt(shell("slow", "yes 0123456789 | head -c 400000; touch " + mark)); });
  bool marked = false;
  for (int i = 0; i < 100 && !marked; ++i) {
    marked = ::access(mark.c_str(), F_OK) == 0;
    if (!marked) std::this_thread::sleep_for(50ms);
  }
  held.release();
  runner.join();
  EXPECT_TRUE(marked);
  EXPECT_EQ(last().at("exit"), "0");
  ::unlink(mark.c_str());
}

TEST(CommandLimit, Table) {
  EXPECT_EQ(commandLimit(0), 60s);
  EXPECT_EQ(commandLimit(-5), 60s);
  EXPECT_EQ(commandLimit(1), 1s);
  EXPECT_EQ(commandLimit(9'223'372'036), std::chrono::seconds(9'223'372'036));
  EXPECT_EQ(commandLimit(9'223'372'037), std::chrono::nanoseconds::max());
  EXPECT_EQ(commandLimit(std::numeric_limits<std::int64_t>::max()),
            std::chrono::nanoseconds::max());
}

TEST_F(RunnerTest, HugeLimitRunsNormally) {
  auto c = command("huge", {"true"});
  c.TimeoutS = std::numeric_limits<std::int64_t>::max();
  runIt(c);
  const auto fin = last();
  EXPECT_EQ(fin.at("exit"), "0");
  EXPECT_EQ(fin.count("signal"), 0u);
}

// An Ed25519 key of the control side, for signed command messages.
class ControlKey {
 public:
  ControlKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
  std::string raw() const {
    std::string out(32, '\0');
    std::size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }
  std::string envelope(const proto::Command& cmd) const {
    proto::Envelope env;
    env.Payload = proto::WriteCommand(cmd);
    env.Sig.assign(64, '\0');
    std::size_t len = env.Sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(env.Sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(env.Payload.data()), env.Payload.size());
    return proto::WriteEnvelope(env);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

struct HandlerTest : ::testing::Test {
  Console console;
  ControlKey key;
  std::shared_ptr<agent> a;
  // Never connected: its publish fails at once, as while the connection is down.
  std::shared_ptr<mqtt::Client> client = std::make_shared<mqtt::Client>(mqtt::Options{});
  mqtt::MessageHandler handler;

  HandlerTest() {
    config cfg;
    cfg.agentID = "buero-1";
    cfg.prefix = "tova";
    a = agent::newAgent(cfg, key.raw(), "anna");
    handler = onCommand(a);
  }

  void deliver(const std::string& payload) {
    mqtt::Message m;
    m.topic = "tova/buero-1/cmd";
    m.payload = payload;
    m.qos = 1;
    handler(*client, m);
  }

  proto::Command command(std::string id) const {
    proto::Command c;
    c.ID = std::move(id);
    c.Agent = "buero-1";
    c.Ts = unixNow();
    c.Nonce = "n";
    c.Argv = {"sleep", "5"};  // ended by the session's end
    return c;
  }

  std::vector<std::string> lines() { return console.lines(); }
};

TEST_F(HandlerTest, SignedCommandRunsOnItsOwnThreadAndIsCounted) {
  const auto start = std::chrono::steady_clock::now();
  deliver(key.envelope(command("handler-1")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // does not wait for the command
  EXPECT_EQ(a->shutdown(5s), 1);                            // ends it, and waits for its end()
  bool ended = false;
  for (const auto& l : lines()) ended = ended || l.rfind("← [hand] ", 0) == 0;
  EXPECT_TRUE(ended) << console.text();
  EXPECT_EQ(console.text().find("WARNUNG"), std::string::npos);
}

TEST_F(HandlerTest, Refusals) {
  deliver("{}");
  ControlKey other;
  deliver(other.envelope(command("forged")));
  ASSERT_EQ(a->shutdown(1s), 0);
  deliver(key.envelope(command("123456789abc")));
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].rfind("ABGELEHNT (Signatur/Format): ", 0), 0u) << l[0];
  EXPECT_EQ(l[1], "ABGELEHNT (Signatur/Format): signatur stimmt nicht");
  EXPECT_EQ(l[2], "ABGELEHNT (Sitzung endet): Auftrag 12345678");
}

TEST_F(HandlerTest, FloodOfRefusalsIsCountedAndCommandLinesStay) {
  const std::int64_t n = refusalLimiter::kPerSecond + 30;
  for (std::int64_t i = 0; i < n; ++i) deliver("{}");
  auto c = command("flut0001");
  c.Argv = {"true"};
  deliver(key.envelope(c));
  a->shutdown(5s);
  std::int64_t shown = 0;
  std::int64_t summarised = 0;
  bool summaryBeforeCommand = false;
  bool commandShown = false;
  const std::string summaryHead = "… ";
  const std::string summaryTail = " weitere Nachrichten abgelehnt";
  for (const auto& l : lines()) {
    if (l.rfind("ABGELEHNT (Signatur/Format): ", 0) == 0) ++shown;
    if (l.rfind(summaryHead, 0) == 0 && l.ends_with(summaryTail)) {
      summarised += std::stoll(l.substr(summaryHead.size()));
      summaryBeforeCommand = summaryBeforeCommand || !commandShown;
    }
    commandShown = commandShown || l == "» [flut] true";
  }
  EXPECT_TRUE(commandShown) << console.text();
  EXPECT_TRUE(summaryBeforeCommand) << console.text();
  // Every refusal is either shown or counted in a summary; most of this flood was counted.
  EXPECT_EQ(shown + summarised, n) << console.text();
  EXPECT_LT(shown, n) << console.text();
}

TEST(SortedKeys, ByteOrder) {
  EXPECT_EQ(sortedKeys({{"b", "1"}, {"\xc3\xa4", "2"}, {"B", "3"}, {"a", "4"}}),
            (std::vector<std::string>{"B", "a", "b", "\xc3\xa4"}));
  EXPECT_TRUE(sortedKeys({}).empty());
}

}  // namespace
}  // namespace tova
