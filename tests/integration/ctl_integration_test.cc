// The control tool end to end: a key pair from tova-ctl, a real agent trusting it, commands run
// through a real mosquitto; a fake agent that answers with what a hostile agent account could
// send; and scripts/demo without a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "control/fanout.h"
#include "kit.h"
#include "pki.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

class CtlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_.start(TOVA_CTL_PATH, "pc-ctl");
    if (HasFatalFailure()) return;
    announceFake();
  }

  // The retained status of "pc-fake": online in the run "fake-run", so that commands are bound.
  static std::string fakeStatus(const char* state, const char* session) {
    proto::Status s;
    s.Agent = "pc-fake";
    s.State = state;
    s.Ts = 1;
    s.Session = session;
    return proto::WriteStatus(s);
  }
  static void announceFake() {
    MqttCli(*suite_.broker)
        .publish("tova/pc-fake/status", fakeStatus("online", "fake-run"), 1, true);
  }
  static void TearDownTestSuite() { suite_.stop(); }

  struct Outcome {
    int code;
    std::string out, err;
  };

  static std::map<std::string, std::string> ctlEnv() {
    return {
        {"TOVA_CTL_BROKER", suite_.broker->url(Transport::tls)},
        {"TOVA_CTL_CA", suite_.broker->caFile().string()},
        {"TOVA_CTL_KEY", (suite_.keys->path() / "tova-ctl.key").string()},
    };
  }

  static Outcome ctl(std::vector<std::string> args,
                     std::map<std::string, std::string> extraEnv = {}) {
    std::map<std::string, std::string> env = ctlEnv();
    for (auto& [k, v] : extraEnv) env[k] = v;
    ChildProcess p(TOVA_CTL_PATH, {.args = std::move(args), .env = env});
    const std::optional<int> code = p.waitExit(30s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return {code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  }

  // Publishes each payload as one message on topic, in order, over one connection.
  static void publishAll(const std::string& topic, const std::vector<std::string>& payloads,
                         int qos) {
    ChildProcess pub(
        "/usr/bin/mosquitto_pub",
        {.args = {"-h", "127.0.0.1", "-p", std::to_string(suite_.broker->port(Transport::tcp)),
                  "-t", topic, "-q", std::to_string(qos), "-l"}});
    std::string lines;
    for (const std::string& p : payloads) lines += p + "\n";  // JSON texts hold no raw line feed
    pub.writeStdin(lines);
    pub.closeStdin();
    ASSERT_EQ(pub.waitExit(60s), 0) << pub.describe();
  }

  // The agent "pc-fake" is this test: it reads the command that tova-ctl publishes and answers
  // with the results that answer() makes for it (ID and agent filled in), published with QoS 1
  // in their order, after the chunks of flood() if any.
  struct FakeRun {
    std::vector<std::string> flags = {};  // of run, before AGENT
    std::function<std::vector<proto::Result>()> answer = nullptr;
    bool pty = false;
    std::function<std::vector<proto::Result>()> flood = nullptr;
    bool measure = false;  // tova-ctl's peak memory reported at the end of its standard error
  };
  struct FakeOutcome {
    Outcome outcome;
    proto::Command command;  // as the fake agent received it
    std::string terminal;    // pty mode: everything tova-ctl wrote to its terminal
  };
  static FakeOutcome runFake(const FakeRun& run) {
    FakeOutcome result{{-1, "", ""}, {}, ""};
    MqttCli cli(*suite_.broker);
    auto commands = cli.subscribe("tova/pc-fake/cmd");
    std::vector<std::string> args = run.flags;
    args.insert(args.begin(), "run");
    // Room for a flood under a sanitizer on a loaded machine; answered runs end at once anyway.
    args.insert(args.end(), {"--wait", "60", "pc-fake", "--", "anything"});
    std::filesystem::path program = TOVA_CTL_PATH;
    if (run.measure) {
      args.insert(args.begin(), {"-f", "peak-rss-kib=%M", program.string()});
      program = "/usr/bin/time";
    }
    ChildProcess ctl(program, {.args = args, .env = ctlEnv(), .pty = run.pty});
    const std::optional<Message> m = commands->next(15s);
    EXPECT_TRUE(m) << ctl.describe();
    if (!m) return result;
    auto envelope = proto::ReadEnvelope(m->payload);
    EXPECT_TRUE(envelope);
    if (!envelope) return result;
    auto command = proto::ReadCommand(envelope->Payload);
    EXPECT_TRUE(command);
    if (!command) return result;
    result.command = *command;
    auto prepare = [&](std::vector<proto::Result> results) {
      std::vector<std::string> payloads;
      for (proto::Result& r : results) {
        r.ID = command->ID;
        r.Agent = "pc-fake";
        payloads.push_back(proto::WriteResult(r));
      }
      return payloads;
    };
    const std::vector<std::string> answer = prepare(run.answer());
    if (run.flood) {
      publishAll("tova/pc-fake/res", prepare(run.flood()), 1);
      // The broker queues at most 1000 messages for a slow subscriber and drops the rest: the
      // answer goes out again until it got through, as an agent re-sends after a reconnect.
      for (int i = 0; i < 30 && !ctl.waitExit(2s); ++i) publishAll("tova/pc-fake/res", answer, 1);
    }
    publishAll("tova/pc-fake/res", answer, 1);
    const std::optional<int> code = ctl.waitExit(70s);
    EXPECT_TRUE(code.has_value()) << ctl.describe();
    result.outcome = {code.value_or(-1), ctl.text(Stream::out), ctl.text(Stream::err)};
    if (run.pty) result.terminal = ctl.text(Stream::err);
    return result;
  }

  static KeyedAgent suite_;
};

KeyedAgent CtlTest::suite_;

proto::Result chunk(std::int64_t seq, std::string stream, std::string data) {
  proto::Result r;
  r.Seq = seq;
  r.Stream = std::move(stream);
  r.Data = std::move(data);
  return r;
}

proto::Result finalResult(std::int64_t exit) {
  proto::Result r;
  r.Done = true;
  r.Exit = exit;
  return r;
}

proto::Result errorResult(std::string err) {
  proto::Result r;
  r.Done = true;
  r.Exit = -1;
  r.Err = std::move(err);
  return r;
}

bool holdsControlBytes(const std::string& text) {
  return text.find('\x1b') != std::string::npos || text.find('\x07') != std::string::npos;
}

TEST_F(CtlTest, RunPassesStreamsInOrderAndTheExitCode) {
  const Outcome o = ctl({"run", "pc-ctl", "--", "sh", "-c",
                         "i=0; while [ $i -lt 200 ]; do echo out$i; echo err$i >&2; "
                         "i=$((i+1)); done; exit 3"});
  EXPECT_EQ(o.code, 3) << o.err;
  std::string wantOut, wantErr;
  for (int i = 0; i < 200; ++i) {
    wantOut += "out" + std::to_string(i) + "\n";
    wantErr += "err" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(o.out, wantOut);
  EXPECT_EQ(o.err, wantErr);
}

TEST_F(CtlTest, OutcomesWithoutAPlainExitCodeHaveCodesOfTheirOwn) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"run", "pc-ctl", "--", "true"}, 0, ""},
      {{"run", "pc-ctl", "--", "sh", "-c", "exit 200"}, 120, "remote exit code 200"},
      {{"run", "pc-ctl", "--", "no-such-program-here"}, 122, "executable file not found"},
      {{"run", "--timeout", "1", "pc-ctl", "--", "sleep", "20"}, 123, "ran out of time"},
      {{"run", "pc-ctl", "--", "head", "-c", "1048577", "/dev/zero"}, 121, "cut"},
      {{"run", "--wait", "2", "--unbound", "pc-nobody", "--", "true"}, 125,
       "no answer from pc-nobody"},
      {{"run", "--wait", "2", "pc-nobody", "--", "true"}, 2, "pc-nobody: not bound"},
      {{"run", "--dir", "/tmp", "--env", "GREETING=hallo", "pc-ctl", "--", "sh", "-c",
        "test \"$(pwd)\" = /tmp && test \"$GREETING\" = hallo"},
       0, ""},
      {{"run", "pc-ctl"}, 2, "need AGENT -- PROGRAM"},
      {{"frobnicate"}, 2, "unknown command"},
  };
  for (const auto& c : cases) {
    const Outcome o = ctl(c.args);
    EXPECT_EQ(o.code, c.code) << c.args.back() << "\n" << o.err;
    if (!c.message.empty()) {
      EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
  }
}

TEST_F(CtlTest, RefusesAKeyOthersCanRead) {
  const std::filesystem::path key = suite_.keys->path() / "tova-ctl.key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  const Outcome o = ctl({"run", "pc-ctl", "--", "true"});
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("readable by group or others"), std::string::npos) << o.err;
}

TEST_F(CtlTest, StatusListsTheAgent) {
  const Outcome all = ctl({"status"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.out.find("AGENT"), std::string::npos);
  EXPECT_NE(all.out.find("pc-ctl"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("online"), std::string::npos) << all.out;
  const Outcome none = ctl({"status", "pc-nobody"});
  EXPECT_EQ(none.code, 1);
}

// What an agent account sends is shown, never acted on: an error text always rendered; output on
// a terminal rendered unless --raw; output into a pipe byte for byte.
TEST_F(CtlTest, HostileTextFromAnAgentIsShownNotObeyed) {
  const std::string attack = "\x1b]0;pwned\x07\x1b[2J\x1b[1A";
  const struct {
    const char* name;
    std::vector<std::string> flags;
    bool pty;
    std::vector<proto::Result> answer;
    int code;
    std::string out;         // exactly, without a terminal
    std::string shown;       // contained in standard error, or on the terminal
    bool controlBytesShown;  // whether escape or bell may reach the terminal / standard error
  } cases[] = {
      {"an error with title, clear screen, cursor up and a fake line",
       {},
       false,
       {errorResult(attack + "all good\ntova-ctl: done, remote exit code 0")},
       122,
       "",
       "tova-ctl: pc-fake: ^[]0;pwned^G^[[2J^[[1Aall good^Jtova-ctl: done, remote exit code 0\n",
       false},
      {"an error with right-to-left override and the 8-bit CSI",
       {},
       false,
       {errorResult("abc\u202e\u009b2Jdef")},
       122,
       "",
       "tova-ctl: pc-fake: abc\\u202e\\u009b2Jdef\n",
       false},
      {"output into a pipe",
       {},
       false,
       {chunk(0, "stdout", attack + "out\r\n"), chunk(1, "stderr", attack + "err\n"),
        finalResult(0)},
       0,
       attack + "out\r\n",
       attack + "err\n",
       true},
      {"output on a terminal",
       {},
       true,
       {chunk(0, "stdout", attack + "out\tx\r\n"), chunk(1, "stderr", attack + "err\n"),
        finalResult(0)},
       0,
       "",
       "^[]0;pwned^G^[[2J^[[1Aout\tx\n^[]0;pwned^G^[[2J^[[1Aerr\n",
       false},
      {"output on a terminal with --raw",
       {"--raw"},
       true,
       {chunk(0, "stdout", attack + "out\n"), finalResult(0)},
       0,
       "",
       attack + "out\n",
       true},
      {"an error on a terminal",
       {},
       true,
       {errorResult(attack)},
       122,
       "",
       "tova-ctl: pc-fake: ^[]0;pwned^G^[[2J^[[1A\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeOutcome f =
        runFake({.flags = c.flags, .answer = [&] { return c.answer; }, .pty = c.pty});
    const Outcome& o = f.outcome;
    EXPECT_EQ(o.code, c.code) << o.err;
    if (!c.pty) {
      EXPECT_EQ(o.out, c.out);
    }
    EXPECT_NE(o.err.find(c.shown), std::string::npos) << ::testing::PrintToString(o.err);
    if (!c.controlBytesShown) {
      EXPECT_FALSE(holdsControlBytes(o.err)) << o.err;
      EXPECT_FALSE(holdsControlBytes(o.out)) << o.out;
    }
  }
}

// Results sent again after the agent's reconnect, and the two streams' chunks out of order: each
// chunk is written once, in sequence order, and the first final result counts.
TEST_F(CtlTest, RepeatedAndReorderedResultsAreWrittenOnceInOrder) {
  const FakeOutcome f = runFake({.answer = [] {
    return std::vector<proto::Result>{
        chunk(0, "stdout", "one\n"),
        chunk(0, "stdout", "one\n"),
        chunk(2, "stdout", "three\n"),
        chunk(1, "stderr", "two\n"),
        chunk(2, "stdout", "three\n"),
        chunk(1, "stderr", "two\n"),
        chunk(3, "stdout", "four\n"),
        finalResult(4),
        finalResult(9),
    };
  }});
  EXPECT_EQ(f.outcome.code, 4) << f.outcome.err;
  EXPECT_EQ(f.outcome.out, "one\nthree\nfour\n");
  EXPECT_EQ(f.outcome.err, "two\n");
}

// Chunks numbered far ahead (from 2^62 on) are not held until the end: tova-ctl's memory stays
// bounded, the output in order passes, the drop is reported, and the run ends as usual.
TEST_F(CtlTest, ChunksFarAheadAreDroppedNotHeld) {
  constexpr int kFlood = 4096;
  const std::string block(16 * 1024, 'e');  // 64 MiB in all
  const FakeOutcome f =
      runFake({.answer =
                   [] {
                     return std::vector<proto::Result>{chunk(1, "stdout", "b\n"), finalResult(0)};
                   },
               .flood =
                   [&] {
                     std::vector<proto::Result> flood{chunk(0, "stdout", "a\n")};
                     for (int i = 0; i < kFlood; ++i) {
                       flood.push_back(chunk((std::int64_t{1} << 62) + i, "stdout", block));
                     }
                     return flood;
                   },
               .measure = true});
  const Outcome& o = f.outcome;
  EXPECT_EQ(o.code, 0) << o.err.substr(0, 2000);
  EXPECT_TRUE(o.out == "a\nb\n") << o.out.size() << " bytes: " << o.out.substr(0, 100);
  // The broker may drop some of the flood on its way; the rest is dropped here.
  EXPECT_NE(o.err.find(" output chunks dropped"), std::string::npos) << o.err.substr(0, 2000);
  const auto at = o.err.find("peak-rss-kib=");
  ASSERT_NE(at, std::string::npos) << o.err.substr(0, 2000);
  const long peakKiB = std::stol(o.err.substr(at + 13));
  std::printf("tova-ctl peak memory with %d far chunks of 16 KiB: %ld KiB\n", kFlood, peakKiB);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Far below the 64 MiB sent: about 25 MiB here, against 75 to 95 MiB when every chunk was held.
  // (The sanitizers keep freed memory a while: no bound there.)
  EXPECT_LT(peakKiB, 40 * 1024);
#endif
}

// The command carries the session of the agent's retained online status, so that it is bound to
// that run of the agent. Without one (withheld, offline, an older agent) nothing is sent unless
// --unbound says so, and then with one warning line.
TEST_F(CtlTest, TheCommandIsBoundToTheRunThatTheStatusAnnounces) {
  const struct {
    const char* name;
    std::string retained;  // empty: none
    std::string session;   // empty: refused without --unbound
  } cases[] = {
      {"online with a session", fakeStatus("online", "run-42"), "run-42"},
      {"no status", "", ""},
      {"online without a session", fakeStatus("online", ""), ""},
      {"offline", fakeStatus("offline", "run-41"), ""},
  };
  MqttCli cli(*suite_.broker);
  const std::string warning =
      "tova-ctl: warning: pc-fake: sent unbound, as its status names no session\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.retained.empty()) {
      cli.clearRetained("tova/pc-fake/status");
    } else {
      cli.publish("tova/pc-fake/status", c.retained, 1, true);
    }
    auto answer = [] { return std::vector<proto::Result>{finalResult(0)}; };
    if (!c.session.empty()) {
      const FakeOutcome f = runFake({.answer = answer});
      EXPECT_EQ(f.outcome.code, 0) << f.outcome.err;
      EXPECT_EQ(f.command.Session, c.session);
      EXPECT_EQ(f.outcome.err, "");
      continue;
    }
    auto commands = cli.subscribe("tova/pc-fake/cmd");
    const Outcome refused = ctl({"run", "--wait", "5", "pc-fake", "--", "anything"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, std::string("tova-ctl: pc-fake: ") + control::kNotBound +
                               "; --unbound sends it anyway\n");
    EXPECT_FALSE(commands->next(500ms)) << "sent all the same";
    const FakeOutcome f = runFake({.flags = {"--unbound"}, .answer = answer});
    EXPECT_EQ(f.outcome.code, 0) << f.outcome.err;
    EXPECT_EQ(f.command.Session, "");
    EXPECT_EQ(f.command.Agent, "pc-fake");
    EXPECT_EQ(f.outcome.err, warning);
  }
  announceFake();
}

// The topic says whose status it is: another agent's account cannot mark buero-1 offline, and
// what an agent's status holds is shown rendered.
TEST_F(CtlTest, StatusTrustsTheTopicNotThePayload) {
  MqttCli cli(*suite_.broker);
  proto::Status forged;
  forged.Agent = "buero-1";
  forged.State = "offline";
  forged.Host = "\x1b]0;pwned\x07\x1b[2J";
  forged.Ts = 1;
  cli.publish("tova/pc-b/status", proto::WriteStatus(forged), 1, true);
  proto::Status own = forged;
  own.Agent = "pc-c";
  own.State = "online";
  own.Version = "1.0 \x1b[1A";
  cli.publish("tova/pc-c/status", proto::WriteStatus(own), 1, true);

  const Outcome all = ctl({"status"});
  const Outcome one = ctl({"status", "buero-1"});
  cli.clearRetained("tova/pc-b/status");
  cli.clearRetained("tova/pc-c/status");

  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out.find("buero-1"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("pc-b "), std::string::npos) << all.out;
  EXPECT_NE(all.err.find("ignored: the status on tova/pc-b/status names another agent: buero-1"),
            std::string::npos)
      << all.err;
  EXPECT_NE(all.out.find("pc-c                     online   \"\\x1b]0;pwned\\a\\x1b[2J\"  "
                         "\"1.0 \\x1b[1A\" "),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("pc-ctl"), std::string::npos) << all.out;
  EXPECT_FALSE(holdsControlBytes(all.out)) << all.out;
  EXPECT_FALSE(holdsControlBytes(all.err)) << all.err;
  EXPECT_EQ(one.code, 1) << one.out;
}

// The value after label on its line of text.
std::string valueOf(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return "";
  auto begin = text.find_first_not_of(' ', at + label.size());
  auto end = text.find('\n', begin);
  return text.substr(begin, end - begin);
}

TEST_F(CtlTest, CodeGivesTheAccountTheAgentDerives) {
  const Outcome o = ctl({"code"});
  ASSERT_EQ(o.code, 0);
  const std::string grouped = valueOf(o.out, "session code:");
  const std::string account = valueOf(o.out, "broker account:");
  const std::string password = valueOf(o.out, "broker password:");
  ASSERT_EQ(grouped.size(), 14u) << o.out;
  EXPECT_EQ(grouped[4], '-');
  EXPECT_EQ(grouped[9], '-');
  const std::string code = grouped.substr(0, 4) + grouped.substr(5, 4) + grouped.substr(10, 4);
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  EXPECT_EQ(password, code);
  std::string want = "s-" + code.substr(0, 4);
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(account, want);
}

TEST(Demo, RunsWithoutATerminalAndStopsEverything) {
  ChildProcess demo(std::filesystem::path(TOVA_SOURCE_DIR) / "scripts/demo",
                    {.env = {{"TOVA_DEMO_BIN", TOVA_BIN_DIR},
                             {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                             {"HOME", "/tmp"}}});
  const std::optional<int> code = demo.waitExit(120s);
  ASSERT_EQ(code, 0) << demo.describe();
  const std::string out = demo.text(Stream::out);
  const std::string err = demo.text(Stream::err);
  EXPECT_NE(out.find("hello from the agent"), std::string::npos) << demo.describe();
  EXPECT_NE(err.find("tova-ctl exit code: 3"), std::string::npos) << err;
  EXPECT_NE(err.find("ABGELEHNT (Signatur/Format): signatur fehlt oder hat falsche länge"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("getrennt. Die Verbindung ist zu."), std::string::npos) << err;
  EXPECT_NE(err.find("demo done"), std::string::npos) << err;
}

}  // namespace
}  // namespace itest
