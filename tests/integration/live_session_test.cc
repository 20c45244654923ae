// The live actions end to end: a real agent trusting tova-ctl's key, a real mosquitto, tova-ctl
// stop, run --stdin, shell, get and put; the person's window lines; replays; and an agent whose
// status lacks an action, to which nothing is signed.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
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
namespace fs = std::filesystem;

std::string sha256Hex(std::string_view b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class LiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<Mosquitto>();
    keys_ = std::make_unique<TempDir>();
    files_ = std::make_unique<TempDir>();
    ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", keys_->path().string()}});
    ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
    Signer unused;
    auto env = agentEnv(*broker_, Transport::tcp, unused);
    env["TOVA_SIGN_PUB"] = (keys_->path() / "tova-ctl.pub").string();
    env["TOVA_USER"] = "pc-live";
    agent_ = std::make_unique<ChildProcess>(agentPath(), ProcessOptions{.env = env});
    ASSERT_TRUE(agent_->waitForLine("verbunden und bereit", 15s)) << agent_->describe();
  }
  static void TearDownTestSuite() {
    agent_.reset();
    files_.reset();
    keys_.reset();
    broker_.reset();
  }

  struct Outcome {
    int code;
    std::string out, err;
  };

  static std::map<std::string, std::string> ctlEnv() {
    return {
        {"TOVA_CTL_BROKER", broker_->url(Transport::tcp)},
        {"TOVA_CTL_KEY", (keys_->path() / "tova-ctl.key").string()},
        {"TOVA_CTL_HISTORY", "off"},
    };
  }
  static ProcessOptions ctlOptions(std::vector<std::string> args) {
    return {.args = std::move(args), .env = ctlEnv()};
  }
  static Outcome ctl(std::vector<std::string> args, std::string_view input = {}) {
    ChildProcess p(TOVA_CTL_PATH, ctlOptions(std::move(args)));
    if (!input.empty()) p.writeStdin(input);
    p.closeStdin();
    const std::optional<int> code = p.waitExit(60s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return {code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  }

  // The tag of the next command the agent shows whose line holds needle.
  static std::string tagOf(const std::string& needle) {
    const std::optional<std::string> line = agent_->waitForLine(needle, 15s);
    EXPECT_TRUE(line) << agent_->describe();
    std::smatch m;
    static const std::regex tag(R"(» \[([^\]]+)\])");
    if (!line || !std::regex_search(*line, m, tag)) return "";
    return m[1];
  }

  // The agent's line for a replay of the envelope.
  static std::string replayLine(const std::string& envelope) {
    const std::string id = proto::ReadCommand(proto::ReadEnvelope(envelope)->Payload)->ID;
    return "ABGELEHNT (doppelt): Auftrag " + id.substr(0, 8) + " kam bereits";
  }

  static fs::path file(const std::string& name) { return files_->path() / name; }

  static std::unique_ptr<Mosquitto> broker_;
  static std::unique_ptr<TempDir> keys_;
  static std::unique_ptr<TempDir> files_;
  static std::unique_ptr<ChildProcess> agent_;
};

std::unique_ptr<Mosquitto> LiveTest::broker_;
std::unique_ptr<TempDir> LiveTest::keys_;
std::unique_ptr<TempDir> LiveTest::files_;
std::unique_ptr<ChildProcess> LiveTest::agent_;

TEST_F(LiveTest, StopEndsARunningCommandWithinTheGrace) {
  ChildProcess run(TOVA_CTL_PATH, ctlOptions({"run", "pc-live", "--", "sleep", "31"}));
  const std::string tag = tagOf("sleep 31");
  ASSERT_FALSE(tag.empty());
  MqttCli cli(*broker_);
  auto commands = cli.subscribe("tova/pc-live/cmd");
  const auto t0 = std::chrono::steady_clock::now();
  const Outcome stop = ctl({"stop", "pc-live", tag});
  EXPECT_EQ(stop.code, 0) << stop.err;
  const std::optional<int> code = run.waitExit(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(code, 130) << run.describe();
  EXPECT_NE(run.text(Stream::err).find("the command was stopped"), std::string::npos)
      << run.describe();
  EXPECT_TRUE(agent_->waitForLine("\u25a0 [" + tag + "] abgebrochen von der Gegenstelle", 5s));
  EXPECT_TRUE(agent_->waitForLine("signal=abbruch", 5s));

  // The stop's own envelope, sent again, is a replay: refused, and nothing is stopped twice.
  const std::optional<Message> sent = commands->next(5s);
  ASSERT_TRUE(sent);
  cli.publish("tova/pc-live/cmd", sent->payload);
  EXPECT_TRUE(agent_->waitForLine(replayLine(sent->payload), 5s)) << agent_->describe();

  // Nothing left to stop: the command that ended, and one that never ran.
  for (const std::string& what : {tag, std::string("0123456789abcdef")}) {
    const Outcome again = ctl({"stop", "pc-live", what});
    EXPECT_EQ(again.code, 122) << what << ": " << again.err;
    EXPECT_NE(again.err.find("kein laufender auftrag"), std::string::npos) << again.err;
  }
}

// The command's line is shown before its process is started, so the stop can come while it
// starts: on a loaded machine it then found no running command and the run waited on.
TEST_F(LiveTest, CtrlCDuringARunOnATerminalSendsTheStop) {
  ProcessOptions options = ctlOptions({"run", "pc-live", "--", "sleep", "32"});
  options.pty = true;
  ChildProcess run(TOVA_CTL_PATH, options);
  const std::string tag = tagOf("sleep 32");
  ASSERT_FALSE(tag.empty());
  run.writeStdin("\x03");  // the terminal's interrupt character
  EXPECT_EQ(run.waitExit(10s), 130) << run.describe();
  EXPECT_NE(run.text().find("stop sent"), std::string::npos) << run.describe();
  EXPECT_NE(run.text().find("the command was stopped"), std::string::npos) << run.describe();
  EXPECT_TRUE(agent_->waitForLine("\u25a0 [" + tag + "] abgebrochen von der Gegenstelle", 5s));
}

TEST_F(LiveTest, StandardInputOfRandomBytesArrivesExactly) {
  const std::string bytes = randomBytes(700 * 1024, 11);
  writeFile(file("stdin.bin"), bytes);
  const Outcome o = ctl({"run", "--stdin", file("stdin.bin").string(), "pc-live", "--", "sh",
                         "-c", "sha256sum | cut -c1-64"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, sha256Hex(bytes) + "\n");
  // Through our standard input too.
  const Outcome piped = ctl({"run", "--stdin", "-", "pc-live", "--", "wc", "-c"}, "vier");
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "4\n");
  writeFile(file("big.bin"), std::string(proto::kMaxStdin + 1, 'x'));
  const Outcome big = ctl({"run", "--stdin", file("big.bin").string(), "pc-live", "--", "true"});
  EXPECT_EQ(big.code, 2);
  EXPECT_NE(big.err.find("768 KiB"), std::string::npos) << big.err;
}

TEST_F(LiveTest, ShellSessionLineByLine) {
  MqttCli cli(*broker_);
  auto commands = cli.subscribe("tova/pc-live/cmd");
  ChildProcess shell(TOVA_CTL_PATH, ctlOptions({"shell", "pc-live"}));
  const std::string dir = files_->path().string();
  shell.writeStdin("cd " + dir + "\n");
  shell.writeStdin("pwd\n");
  shell.writeStdin("read answer; echo got:$answer\n");
  shell.writeStdin("hallo welt\n");
  ASSERT_TRUE(shell.waitForLine("got:hallo welt", 15s, Stream::out)) << shell.describe();
  shell.writeStdin("exit 7\n");
  const std::optional<int> code = shell.waitExit(20s);
  EXPECT_EQ(code, 7) << shell.describe();
  EXPECT_EQ(shell.text(Stream::out), dir + "\ngot:hallo welt\n");

  // The person saw the shell start and every line typed.
  std::string tag;
  const std::optional<std::string> started =
      agent_->waitForMatch(std::regex(R"(» \[([^\]]+)\] sh$)"), 5s);
  ASSERT_TRUE(started) << agent_->describe();
  tag = started->substr(started->find("[") + 1, 4);
  for (const std::string& typed : {"cd " + dir, std::string("pwd"),
                                   std::string("read answer; echo got:$answer"),
                                   std::string("hallo welt"), std::string("exit 7")}) {
    EXPECT_TRUE(agent_->waitForLine("\u2328 [" + tag + "] " + typed, 5s)) << typed << "\n"
                                                                         << agent_->describe();
  }

  // An input sent again is a replay: refused.
  std::optional<Message> input;
  for (int i = 0; i < 3; ++i) input = commands->next(5s);  // the shell, cd, pwd
  ASSERT_TRUE(input);
  ASSERT_NE(proto::ReadCommand(proto::ReadEnvelope(input->payload)->Payload)->Input, "");
  cli.publish("tova/pc-live/cmd", input->payload);
  EXPECT_TRUE(agent_->waitForLine(replayLine(input->payload), 5s)) << agent_->describe();
}

TEST_F(LiveTest, FilesBothWaysByteExact) {
  const std::string content = randomBytes(5 * 1024 * 1024 + 3, 5);
  writeFile(file("local.bin"), content);
  fs::create_directories(file("remote"));
  const fs::path remote = file("remote") / "ziel.bin";
  writeFile(remote, "alter inhalt");

  const Outcome put = ctl({"put", "pc-live", file("local.bin").string(), remote.string()});
  EXPECT_EQ(put.code, 0) << put.err;
  EXPECT_NE(put.out.find(sha256Hex(content)), std::string::npos) << put.out;
  EXPECT_TRUE(fileText(remote) == content) << "the file written differs";
  EXPECT_TRUE(agent_->waitForLine("Datei von der Gegenstelle: " + remote.string() + " (786432 Bytes)", 5s));

  const fs::path back = file("back.bin");
  const Outcome get = ctl({"get", "pc-live", remote.string(), back.string()});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_TRUE(fileText(back) == content) << "the file fetched differs";
  EXPECT_TRUE(agent_->waitForLine("Datei an die Gegenstelle: " + remote.string() + " (1048576 Bytes)", 5s));

  // No overwrite without --force; --resume goes on from the part that arrived.
  const Outcome again = ctl({"get", "pc-live", remote.string(), back.string()});
  EXPECT_EQ(again.code, 2);
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  fs::remove(back);
  writeFile(back.string() + ".tova-teil", content.substr(0, 1234567));
  const Outcome resumed = ctl({"get", "--resume", "pc-live", remote.string(), back.string()});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_TRUE(fileText(back) == content) << "the file fetched differs";

  // Errors of the agent: a file that is not there, a path that is not absolute.
  const Outcome missing = ctl({"get", "pc-live", file("fehlt").string(), file("x").string()});
  EXPECT_EQ(missing.code, 122);
  EXPECT_NE(missing.err.find("open " + file("fehlt").string()), std::string::npos) << missing.err;
  const Outcome relative = ctl({"get", "pc-live", "ziel.bin", file("y").string()});
  EXPECT_EQ(relative.code, 122);
  EXPECT_NE(relative.err.find("pfad ist nicht absolut"), std::string::npos) << relative.err;
}

TEST_F(LiveTest, AnInterruptedPutLeavesTheOldFileAndResumes) {
  const std::string content = randomBytes(24 * 1024 * 1024, 9);
  writeFile(file("large.bin"), content);
  const fs::path remote = file("kept.bin");
  writeFile(remote, "der alte stand");
  const fs::path part = remote.string() + ".tova-teil";
  {
    ChildProcess put(TOVA_CTL_PATH,
                     ctlOptions({"put", "pc-live", file("large.bin").string(), remote.string()}));
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until &&
           (!fs::exists(part, ec) || fs::file_size(part, ec) < 2 * 786432)) {
      std::this_thread::sleep_for(1ms);
    }
    put.sendSignal(SIGKILL);
    put.waitExit(5s);
  }
  EXPECT_EQ(fileText(remote), "der alte stand");
  ASSERT_TRUE(fs::exists(part));
  const Outcome resumed =
      ctl({"put", "--resume", "pc-live", file("large.bin").string(), remote.string()});
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_TRUE(fileText(remote) == content) << "the file written differs";
  EXPECT_FALSE(fs::exists(part));
}

// The history keeps each live action as what it is: a put's pieces with path, bytes and the
// whole file's SHA-256, a stop with its target, a typed line with its text (rendered when the
// list is shown), each with the key that signed it.
TEST_F(LiveTest, TheHistoryKeepsLiveActionsAsWhatTheyAre) {
  const std::string history = file("history.sqlite").string();
  auto withHistory = [&](std::vector<std::string> args, std::string_view input = {}) {
    ProcessOptions o = ctlOptions(std::move(args));
    o.env["TOVA_CTL_HISTORY"] = history;
    ChildProcess p(TOVA_CTL_PATH, o);
    if (!input.empty()) p.writeStdin(input);
    p.closeStdin();
    const std::optional<int> code = p.waitExit(60s);
    EXPECT_TRUE(code.has_value()) << p.describe();
    return Outcome{code.value_or(-1), p.text(Stream::out), p.text(Stream::err)};
  };
  const std::string content = randomBytes(786432 + 10, 3);
  writeFile(file("hist.bin"), content);
  const fs::path remote = file("hist-remote.bin");
  EXPECT_EQ(withHistory({"put", "pc-live", file("hist.bin").string(), remote.string()}).code, 0);
  EXPECT_EQ(withHistory({"stop", "pc-live", "0123456789abcdef"}).code, 122);
  EXPECT_EQ(withHistory({"shell", "pc-live"}, "echo \x1b[2Jda\nexit\n").code, 0);

  const Outcome listed = withHistory({"history"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  for (const std::string& want :
       {"put " + remote.string() + ", 786432 bytes at 0\n",
        "put " + remote.string() + ", 10 bytes at 786432, whole file of 786442, sha256 " +
            sha256Hex(content) + "\n",
        std::string("  stop 0123456789abcdef by key "),
        std::string(": \"echo \\x1b[2Jda\\n\"\n"), std::string("  sh\n")}) {
    EXPECT_NE(listed.out.find(want), std::string::npos) << want << "\n" << listed.out;
  }
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;
  const Outcome exported = withHistory({"history", "export", "pc-live", "--since", "1h",
                                        "--format", "json"});
  EXPECT_EQ(exported.code, 0) << exported.err;
  EXPECT_NE(exported.out.find("\"action\":\"input\""), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("\"input\":\"echo \\u001b[2Jda\\u000a\""), std::string::npos)
      << exported.out;
  EXPECT_NE(exported.out.find("\"sha256\":\"" + sha256Hex(content) + "\""), std::string::npos);
}

TEST_F(LiveTest, NothingIsSignedForAnActionTheStatusDoesNotList) {
  MqttCli cli(*broker_);
  // An agent of an older kind: online, bound to a run, without "caps".
  cli.publish("tova/pc-old/status",
              R"({"agent":"pc-old","state":"online","os":"linux","ts":1,"session":"00ff"})", 1,
              true);
  auto commands = cli.subscribe("tova/pc-old/cmd");
  const struct {
    std::vector<std::string> args;
    std::string cap;
  } cases[] = {
      {{"stop", "pc-old", "abcd"}, "cancel"},
      {{"get", "pc-old", "/etc/hostname", file("h").string()}, "files"},
      {{"put", "pc-old", file("local.bin").string(), "/tmp/x"}, "files"},
      {{"shell", "pc-old"}, "input"},
      {{"run", "--stdin", "-", "pc-old", "--", "cat"}, "stdin"},
  };
  writeFile(file("local.bin"), "x");
  for (const auto& c : cases) {
    const Outcome o = ctl(c.args, "eingabe");
    EXPECT_EQ(o.code, 2) << c.args[0] << ": " << o.err;
    EXPECT_NE(o.err.find("does not understand \"" + c.cap + "\""), std::string::npos) << o.err;
  }
  EXPECT_FALSE(commands->next(1s)) << "a command was published";
  cli.clearRetained("tova/pc-old/status");
}

TEST_F(LiveTest, NothingIsSignedForAnAgentWhoseStatusNamesNoSession) {
  MqttCli cli(*broker_);
  // Every action listed, but no run to bind to: whoever can rewrite the retained status could
  // otherwise have an action signed that a later run of the agent would take again.
  cli.publish("tova/pc-nosession/status",
              R"({"agent":"pc-nosession","state":"online","os":"linux","ts":1,)"
              R"("caps":["cancel","stdin","input","binary","files","chunks"]})",
              1, true);
  auto commands = cli.subscribe("tova/pc-nosession/cmd");
  writeFile(file("local.bin"), "x");
  const std::vector<std::vector<std::string>> cases = {
      {"stop", "pc-nosession", "abcd"},
      {"get", "pc-nosession", "/etc/hostname", file("h2").string()},
      {"put", "pc-nosession", file("local.bin").string(), "/tmp/x"},
      {"shell", "pc-nosession"},
  };
  for (const auto& args : cases) {
    const Outcome o = ctl(args, "eingabe");
    EXPECT_NE(o.code, 0) << args[0] << ": " << o.err;
    EXPECT_NE(o.err.find("not bound"), std::string::npos) << args[0] << ": " << o.err;
  }
  EXPECT_FALSE(commands->next(1s)) << "a command was published";
  cli.clearRetained("tova/pc-nosession/status");
}

}  // namespace
}  // namespace itest
