// The Windows programs under wine against a real mosquitto on loopback: the agent logs in over
// TCP and runs signed commands through the command interpreter, with output and exit code coming
// back; tova-ctl makes a key pair, refuses that key once others may read it, and runs a command
// over TLS on an agent that trusts the key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"
#include "proto/proto.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kBuildDir = TOVA_WINDOWS_BUILD_DIR;

struct Collected {
  std::string out, err;
  std::optional<proto::Result> final;
};

// The results of one command until its final record.
Collected collect(Subscription& sub, const std::string& id) {
  Collected c;
  while (!c.final) {
    std::optional<Message> m = sub.nextContaining(id, 60s);
    if (!m) break;
    base::Result<proto::Result> r = proto::ReadResult(m->payload);
    if (!r) {
      ADD_FAILURE() << "unreadable result: " << m->payload;
      break;
    }
    if (r->Done) {
      c.final = *r;
    } else {
      (r->Stream == "stderr" ? c.err : c.out) += r->Data;
    }
  }
  return c;
}

const std::filesystem::path kPrefix = kBuildDir / "wineprefix";

// Wine's own settings added to env; the Windows side takes PATH from the prefix's registry.
std::map<std::string, std::string> underWine(std::map<std::string, std::string> env) {
  env.erase("PATH");
  env["WINEPREFIX"] = kPrefix.string();
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  return env;
}

// Runs the Windows program exe under wine, or skips when that cannot be done here.
// The wineserver makes the sockets of every wine process, so it has to live in this test's
// network namespace: one left running from elsewhere is stopped first, ours at the end.
class WineTest : public ::testing::Test {
 protected:
  void requireWindowsProgram(const std::filesystem::path& exe) {
    if (std::string(TOVA_WINE64).empty() || !std::filesystem::exists(TOVA_WINE64) ||
        !std::filesystem::exists(TOVA_WINESERVER)) {
      GTEST_SKIP() << "wine64 is not installed";
    }
    if (!std::filesystem::exists(exe) || !std::filesystem::exists(kPrefix / "system.reg")) {
      GTEST_SKIP() << "no Windows build (scripts/test-windows makes " << exe.string() << ")";
    }
    stopWineServer();
    stopAtEnd_ = true;
  }
  void TearDown() override {
    if (stopAtEnd_) stopWineServer();
  }

 private:
  static void stopWineServer() {
    for (const char* flag : {"-k", "-w"}) {
      ChildProcess p(TOVA_WINESERVER, {.args = {flag}, .env = underWine({})});
      ASSERT_TRUE(p.waitExit(30s).has_value()) << p.describe();
    }
  }
  bool stopAtEnd_ = false;
};

using WindowsAgent = WineTest;
using WindowsCtl = WineTest;

TEST_F(WindowsAgent, RunsSignedCommandsUnderWine) {
  const std::filesystem::path exe = kBuildDir / "bin" / "tova-agent.exe";
  requireWindowsProgram(exe);
  if (IsSkipped() || HasFatalFailure()) return;

  Mosquitto broker;
  Signer signer;
  auto env = agentEnv(broker, Transport::tcp, signer);
  env["TOVA_USER"] = "pc-win";
  env = underWine(env);
  MqttCli cli(broker);
  auto sub = cli.subscribe("tova/pc-win/res");

  ChildProcess agent(TOVA_WINE64, {.args = {exe.string()}, .env = env});
  ASSERT_TRUE(agent.waitForLine("verbunden und bereit", 120s)) << agent.describe();
  const std::optional<std::string> status = cli.retained("tova/pc-win/status", 5);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"windows\""), std::string::npos) << *status;

  const struct {
    std::vector<std::string> argv;
    std::string out;
    std::int64_t exit;
  } cases[] = {
      {{"cmd", "/c", "echo hi"}, "hi\r\n", 0},
      {{"cmd.exe", "/d", "/c", "exit 3"}, "", 3},
  };
  for (const auto& c : cases) {
    const proto::Command cmd = newCommand("pc-win", c.argv);
    cli.publish("tova/pc-win/cmd", signer.envelope(cmd));
    const Collected got = collect(*sub, cmd.ID);
    ASSERT_TRUE(got.final) << c.argv.back() << "\n" << agent.describe();
    EXPECT_EQ(got.out, c.out) << c.argv.back();
    EXPECT_EQ(got.final->Exit, c.exit) << c.argv.back();
    EXPECT_EQ(got.final->Err, "") << c.argv.back();
  }
}

// The agent whose console holds a write for 8 s (tests/integration/stuck_agent_main.cc, built
// for Windows): the command's result does not wait for it, and the echo catches up afterwards in
// its order, with one line for each run of lines it dropped.
TEST_F(WindowsAgent, HeldConsoleHoldsUpNoResult) {
  const std::filesystem::path exe = kBuildDir / "bin" / "tova-agent-stuck.exe";
  requireWindowsProgram(exe);
  if (IsSkipped() || HasFatalFailure()) return;

  Mosquitto broker;
  Signer signer;
  auto env = agentEnv(broker, Transport::tcp, signer);
  env["TOVA_USER"] = "pc-held";
  MqttCli cli(broker);
  auto sub = cli.subscribe("tova/pc-held/res");
  ChildProcess agent(TOVA_WINE64, {.args = {exe.string()}, .env = underWine(env)});
  ASSERT_TRUE(agent.waitForLine("verbunden und bereit", 120s)) << agent.describe();

  // The marker is joined by cmd (^ escapes the hyphen), so the command's own line lacks it.
  const int count = 6000;
  const proto::Command cmd = newCommand(
      "pc-held", {"cmd", "/c", "echo BLEIBT^-KURZ& for /L %i in (1,1," + std::to_string(count) +
                                   ") do @echo %i"});
  const auto sent = std::chrono::steady_clock::now();
  cli.publish("tova/pc-held/cmd", signer.envelope(cmd));
  const Collected got = collect(*sub, cmd.ID);
  ASSERT_TRUE(got.final) << agent.describe();
  EXPECT_EQ(got.final->Exit, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 7s) << "the result waited for the console";

  const std::string tag = cmd.ID.substr(0, 4);
  ASSERT_TRUE(agent.waitForLine("← [" + tag + "]", 60s)) << agent.describe();
  const std::vector<std::string> lines = agent.lines();
  const std::string prefix = std::string(10, ' ') + tag + " │ ";
  const std::regex note(std::string(10, ' ') + tag + " │ … ([0-9]+) Zeilen übersprungen");
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != prefix + "BLEIBT-KURZ") ++i;
  ASSERT_LT(i, lines.size()) << agent.describe();
  long next = 1, notes = 0;
  std::smatch m;
  for (++i; i < lines.size() && next <= count; ++i) {
    if (lines[i] == prefix + std::to_string(next)) {
      ++next;
    } else if (std::regex_match(lines[i], m, note)) {
      next += std::stol(m[1]);
      ++notes;
    } else {
      break;
    }
  }
  EXPECT_EQ(next, count + 1) << (i < lines.size() ? lines[i] : "(end)");
  EXPECT_GE(notes, 1);
  ASSERT_LT(i, lines.size());
  EXPECT_NE(lines[i].find("← [" + tag + "] exit=0"), std::string::npos) << lines[i];
}

TEST_F(WindowsCtl, KeyPairKeptPrivateAndCommandRunOverTls) {
  const std::filesystem::path exe = kBuildDir / "bin" / "tova-ctl.exe";
  requireWindowsProgram(exe);
  if (IsSkipped() || HasFatalFailure()) return;

  Mosquitto broker;
  TempDir keys;
  const std::filesystem::path key = keys.path() / "tova-ctl.key";
  {
    ChildProcess keygen(TOVA_WINE64, {.args = {exe.string(), "keygen", keys.path().string()},
                                      .env = underWine({})});
    ASSERT_EQ(keygen.waitExit(60s), 0) << keygen.describe();
  }
  // The agent, a Linux one for a quick start, trusts the key that tova-ctl.exe made.
  Signer unused;
  auto env = agentEnv(broker, Transport::tcp, unused);
  env["TOVA_SIGN_PUB"] = (keys.path() / "tova-ctl.pub").string();
  env["TOVA_USER"] = "pc-ctl";
  ChildProcess agent(agentPath(), {.env = env});
  ASSERT_TRUE(agent.waitForLine("verbunden und bereit", 15s)) << agent.describe();

  // A UTF-8 locale: wine hands the arguments to the program as the Unicode text they are.
  const auto ctlEnv = underWine({
      {"TOVA_CTL_BROKER", broker.url(Transport::tls)},
      {"TOVA_CTL_CA", broker.caFile().string()},
      {"TOVA_CTL_KEY", key.string()},
      {"LANG", "C.UTF-8"},
  });
  // Characters beyond the ANSI code page reach the agent as they were typed.
  const std::vector<std::string> run = {exe.string(), "run", "pc-ctl", "--", "sh", "-c",
                                        "echo \"$0\"; echo oh >&2; exit 3", "Grüße ✓ Ωmega"};
  {
    ChildProcess ctl(TOVA_WINE64, {.args = run, .env = ctlEnv});
    ASSERT_EQ(ctl.waitExit(60s), 3) << ctl.describe();
    EXPECT_EQ(ctl.text(Stream::out), "Grüße ✓ Ωmega\n");
    EXPECT_EQ(ctl.text(Stream::err), "oh\n");
  }
  // Wine shows a file's Unix mode as its ACL: "others may read" becomes Everyone.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ChildProcess refused(TOVA_WINE64, {.args = run, .env = ctlEnv});
  ASSERT_EQ(refused.waitExit(60s), 2) << refused.describe();
  EXPECT_NE(refused.text(Stream::err).find("readable by"), std::string::npos)
      << refused.describe();
}

// ---- The agent in a real console window, on a virtual X display.
//
// console_driver.exe (tests/windows) starts the agent in a console window of its own, as
// Explorer does for a double-clicked program; wine's console host draws that window on Xvfb.
// The driver types into the console's input as the keyboard does and reads the screen buffer
// back, which is what the window shows. A PNG of the display is saved at each step under
// build/windows/console-screens/.

const std::filesystem::path kShots = kBuildDir / "console-screens";

std::string windowsPath(const std::filesystem::path& p) {
  std::string w = "Z:" + p.string();
  std::replace(w.begin(), w.end(), '/', '\\');
  return w;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string s;
  for (const std::string& r : rows) s += "  |" + r + "\n";
  return s;
}

bool holds(const std::vector<std::string>& rows, std::string_view text) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// An Xvfb display of its own: a free display number is taken from the lock files.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int n = 200 + ::getpid() % 400, tries = 0; tries < 20; ++n, ++tries) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(lock)) continue;
      auto x = std::make_unique<ChildProcess>(
          TOVA_XVFB, ProcessOptions{.args = {":" + std::to_string(n), "-screen", "0", "1024x768x24",
                                             "-nolisten", "tcp"},
                                    .env = {{"PATH", "/usr/bin:/bin"}}});
      for (int i = 0; i < 100 && !x->exited() && !std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(100ms);
      }
      if (!x->exited() && std::filesystem::exists(socket)) {
        name_ = ":" + std::to_string(n);
        xvfb_ = std::move(x);
        return;
      }
    }
    throw std::runtime_error("Xvfb did not start");
  }
  // Ended with SIGTERM, so that Xvfb removes its lock file and the display number is free.
  ~VirtualDisplay() {
    xvfb_->sendSignal(SIGTERM);
    xvfb_->waitExit(10s);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }

  // The whole display as a PNG.
  void screenshot(const std::filesystem::path& png) const {
    std::filesystem::create_directories(png.parent_path());
    ChildProcess shot(TOVA_IMPORT, {.args = {"-display", name_, "-window", "root", png.string()}});
    EXPECT_EQ(shot.waitExit(30s), 0) << shot.describe();
  }

 private:
  std::string name_;
  std::unique_ptr<ChildProcess> xvfb_;
};

// The driver's answer: the screen rows it showed, and its last line ("ok ...", "timeout", ...).
struct Answer {
  std::string status;
  std::vector<std::string> screen;
  bool ok() const { return status.rfind("ok", 0) == 0; }
};

class ConsoleDriver {
 public:
  explicit ConsoleDriver(const std::map<std::string, std::string>& env)
      : proc_(TOVA_WINE64,
              {.args = {(kBuildDir / "bin" / "console_driver.exe").string()}, .env = env}) {}

  Answer ask(const std::string& command, Duration timeout = 60s) {
    proc_.writeStdin(command + "\n");
    const auto last = proc_.waitForLineWhere(
        [](const std::string& l) { return l.rfind("| ", 0) != 0 && l != "|"; }, timeout,
        Stream::out);
    Answer a;
    a.status = last.value_or("(no answer to " + command + ")");
    const std::vector<std::string> lines = proc_.lines(Stream::out);
    for (std::size_t i = seen_; i < lines.size(); ++i) {
      if (lines[i].rfind("|", 0) == 0)
        a.screen.push_back(lines[i].substr(std::min<std::size_t>(2, lines[i].size())));
    }
    seen_ = lines.size();
    return a;
  }
  // Polls the window until a row holds text.
  Answer waitFor(std::string_view text, Duration timeout = 60s) {
    return ask("waitfor " + std::to_string(timeout.count()) + " " + std::string(text),
               timeout + 30s);
  }
  // Polls until the cursor's row ends with text: a prompt that now waits for input.
  Answer waitForLast(std::string_view text, Duration timeout = 60s) {
    return ask("waitlast " + std::to_string(timeout.count()) + " " + std::string(text),
               timeout + 30s);
  }
  std::string describe() const { return proc_.describe(); }

 private:
  ChildProcess proc_;
  std::size_t seen_ = 0;
};

// The console window and package tests run in the builds without sanitizers only.
bool sanitizerBuild() {
#ifdef TOVA_SANITIZER_BUILD
  return true;
#else
  return false;
#endif
}

class WindowsConsole : public WineTest {
 protected:
  void SetUp() override {
    if (sanitizerBuild()) GTEST_SKIP() << "run in the builds without sanitizers";
    if (std::string(TOVA_XVFB).empty() || std::string(TOVA_IMPORT).empty()) {
      GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed";
    }
    requireWindowsProgram(kBuildDir / "bin" / "console_driver.exe");
    if (IsSkipped() || HasFatalFailure()) return;
    requireWindowsProgram(kAgent);
    if (IsSkipped() || HasFatalFailure()) return;
    display_ = std::make_unique<VirtualDisplay>();
  }

  // The environment of wine on the display, with env's variables for the agent.
  std::map<std::string, std::string> onDisplay(std::map<std::string, std::string> env) const {
    env = underWine(env);
    env["DISPLAY"] = display_->name();
    env["LANG"] = "C.UTF-8";
    return env;
  }

  // A PNG of the display, named after the test and the step, taken once the rows the step
  // checks are in the screen buffer. Wine's console host draws the window a moment after the
  // buffer changed, so a picture like the one before is taken again until the window shows
  // the change.
  void shot(const std::string& step) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    char n[16];
    std::snprintf(n, sizeof n, "%02d", ++shots_);
    const std::filesystem::path png =
        kShots / (std::string(info->name()) + "-" + n + "-" + step + ".png");
    std::string picture;
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(300ms);
      display_->screenshot(png);
      picture = readFile(png);
      if (picture != lastPicture_) break;
    }
    EXPECT_NE(picture, lastPicture_) << png << " shows what the step before showed";
    lastPicture_ = std::move(picture);
  }

  static std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  const std::filesystem::path kAgent = kBuildDir / "bin" / "tova-agent.exe";
  std::unique_ptr<VirtualDisplay> display_;
  int shots_ = 0;
  std::string lastPicture_;
};

// The agent's retained status, once it holds want ("online" or "offline").
std::optional<std::string> statusOnce(MqttCli& cli, const std::string& topic,
                                      std::string_view want) {
  for (int i = 0; i < 20; ++i) {
    std::optional<std::string> s = cli.retained(topic, 2);
    if (s && s->find("\"" + std::string(want) + "\"") != std::string::npos) return s;
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

// True once the broker logs that the agent of account ended its connection with DISCONNECT.
bool cleanDisconnect(Mosquitto& broker, const std::string& account) {
  const std::regex clean("Client tova-agent-" + account + "-[0-9a-f]+ disconnected\\.");
  for (int i = 0; i < 40; ++i) {
    if (std::regex_search(broker.log(), clean)) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

constexpr const char* kCode = "7K3M9QXR2D4F";
constexpr const char* kCodeAccount = "s-7k3m";

// The person's side of an attended session: the code prompt, a malformed code and a code the
// broker refuses, each answered in the window and asked again; the right code gives the
// banner; a command's output in several scripts shows as the rendering rules say; Ctrl-C ends
// the session with its closing lines and the offline status.
TEST_F(WindowsConsole, AttendedSessionCommandOutputAndCtrlC) {
  Mosquitto broker({.auth = Auth::passwordFile, .accounts = {{kCodeAccount, kCode}}});
  Signer signer;
  auto env = agentEnv(broker, Transport::tcp, signer);
  MqttCli cli(broker);
  ConsoleDriver con(onDisplay(env));

  ASSERT_TRUE(con.ask("launch \"" + windowsPath(kAgent) + "\"").ok()) << con.describe();
  Answer a = con.waitForLast("Sitzungscode:");
  ASSERT_TRUE(a.ok()) << joined(a.screen) << con.describe();
  shot("prompt");
  const std::vector<std::string> preamble = {
      kRule,
      "  FERNHILFE",
      kRule,
      "  Mit dem Sitzungscode bekommt die Gegenstelle Zugriff auf diesen",
      "  Rechner -- nur solange dieses Fenster offen ist. Jeder Befehl",
      "  und seine Ausgabe erscheinen hier. Den Code bekommen Sie am",
      "  Telefon; Fenster schließen bricht jederzeit ab.",
      kRule,
      "",
      "  Sitzungscode:"};
  EXPECT_EQ(a.screen, preamble) << joined(a.screen);

  // A typo that is no code at all, then a well-formed code the broker does not know.
  ASSERT_TRUE(con.ask("line 7K3M-9QXR-2D4U").ok());
  a = con.waitFor("Das ist kein Sitzungscode");
  ASSERT_TRUE(a.ok()) << joined(a.screen);
  shot("malformed-code");
  ASSERT_TRUE(con.ask("line ABCD-EFGH-JKMN").ok());
  a = con.waitFor("Dieser Code gilt nicht");
  ASSERT_TRUE(a.ok()) << joined(a.screen);
  a = con.waitForLast("Sitzungscode:");  // asked again after the refusal
  shot("refused-code");
  {
    const std::vector<std::string> want = {
        "  Sitzungscode: 7K3M-9QXR-2D4U",
        "  Das ist kein Sitzungscode ('U' kommt in keinem Code vor).",
        "",
        "  Sitzungscode: ABCD-EFGH-JKMN",
        "verbinde ...",
        "  Dieser Code gilt nicht (vertippt, abgelaufen oder schon benutzt).",
        "",
        "  Sitzungscode:"};
    std::vector<std::string> got(a.screen.begin() + static_cast<long>(preamble.size()) - 1,
                                 a.screen.end());
    // Log lines begin with the time of day: compare from the message on.
    for (std::string& r : got) {
      if (const auto p = r.find("verbinde ..."); p != std::string::npos) r = r.substr(p);
    }
    EXPECT_EQ(got, want) << joined(a.screen);
  }

  ASSERT_TRUE(con.ask("line 7k3m 9qxr 2d4f").ok());
  a = con.waitFor("verbunden und bereit");
  ASSERT_TRUE(a.ok()) << joined(a.screen) << con.describe();
  shot("banner");
  for (const char* line : {"  KALDORA-SITZUNG AKTIV", "  Agent  : s-7k3m   (windows/amd64)",
                           "  Fenster schließen oder Strg-C beendet die Sitzung sofort."}) {
    EXPECT_TRUE(std::find(a.screen.begin(), a.screen.end(), line) != a.screen.end())
        << line << "\n"
        << joined(a.screen);
  }
  EXPECT_FALSE(holds(a.screen, kCode)) << "the code is shown\n" << joined(a.screen);
  // The window says what it is (this build has no operator's name), and the console's code
  // pages are UTF-8 while the session lasts.
  EXPECT_EQ(con.ask("title").status, "ok Fernhilfe");
  EXPECT_EQ(con.ask("codepages").status, "ok 65001 65001");
  const std::string statusTopic = "tova/" + std::string(kCodeAccount) + "/status";
  ASSERT_TRUE(statusOnce(cli, statusTopic, "online"));

  // Output in several scripts, a right-to-left override and a colour escape sequence.
  const std::filesystem::path text = broker.dir() / "mixed.txt";
  {
    std::ofstream f(text, std::ios::binary);
    f << "Grüße ä ß │ 日本語 😀\n"
         "abc\u202Efed\n"
         "\x1b[31mrot\x1b[0m\n";
  }
  auto sub = cli.subscribe("tova/" + std::string(kCodeAccount) + "/res");
  const proto::Command cmd = newCommand(kCodeAccount, {"cmd", "/c", "type " + windowsPath(text)});
  cli.publish("tova/" + std::string(kCodeAccount) + "/cmd", signer.envelope(cmd));
  const Collected got = collect(*sub, cmd.ID);
  ASSERT_TRUE(got.final) << con.describe();
  EXPECT_EQ(got.final->Exit, 0);
  a = con.waitFor("exit=0");
  ASSERT_TRUE(a.ok()) << joined(a.screen);
  shot("command-output");
  // The echo: ten blanks, the first four characters of the identifier, " │ " and the line.
  const std::string tag = "          " + cmd.ID.substr(0, 4) + " │ ";
  for (const std::string rendered : {"Grüße ä ß │ 日本語 😀", "abc\\u202efed", "^[[31mrot^[[0m"}) {
    EXPECT_TRUE(std::find(a.screen.begin(), a.screen.end(), tag + rendered) != a.screen.end())
        << rendered << "\n"
        << joined(a.screen);
  }
  EXPECT_FALSE(holds(a.screen, "\x1b")) << joined(a.screen);
  EXPECT_FALSE(holds(a.screen, "\u202E")) << joined(a.screen);

  // cmd's own commands write in the console's output code page, which is UTF-8 while the agent
  // runs: the operator gets the names as they are, and the window shows them.
  const std::filesystem::path folder = broker.dir() / "Ablage";
  std::filesystem::create_directories(folder);
  for (const char* name : {"Größe.txt", "Maß €.txt"}) std::ofstream(folder / name) << "x";
  const proto::Command names = newCommand(
      kCodeAccount, {"cmd", "/c", "echo Grüße ß €& dir /b /o:n " + windowsPath(folder)});
  cli.publish("tova/" + std::string(kCodeAccount) + "/cmd", signer.envelope(names));
  const Collected listed = collect(*sub, names.ID);
  ASSERT_TRUE(listed.final) << con.describe();
  EXPECT_EQ(listed.out, "Grüße ß €\r\nGröße.txt\r\nMaß €.txt\r\n");
  a = con.waitFor(names.ID.substr(0, 4) + " │ Maß €.txt");
  ASSERT_TRUE(a.ok()) << joined(a.screen);
  shot("utf8-names");
  const std::string namesTag = "          " + names.ID.substr(0, 4) + " │ ";
  for (const std::string row : {"Grüße ß €", "Größe.txt", "Maß €.txt"}) {
    EXPECT_TRUE(std::find(a.screen.begin(), a.screen.end(), namesTag + row) != a.screen.end())
        << row << "\n"
        << joined(a.screen);
  }

  // Ctrl-C as typed into the window. The driver stays attached meanwhile, so that the window
  // outlives the agent and its last lines can be read.
  ASSERT_TRUE(con.ask("hold").ok());
  ASSERT_TRUE(con.ask("ctrlc").ok());
  a = con.waitFor("getrennt. Die Verbindung ist zu.");
  ASSERT_TRUE(a.ok()) << joined(a.screen) << con.describe();
  shot("ctrl-c");
  EXPECT_EQ(con.ask("exit 30000").status, "ok 0") << joined(a.screen);
  const auto closing = std::find_if(a.screen.begin(), a.screen.end(), [](const std::string& r) {
    return r.find("Sitzung wird beendet ...") != std::string::npos;
  });
  ASSERT_NE(closing, a.screen.end()) << joined(a.screen);
  ASSERT_NE(closing, a.screen.begin()) << joined(a.screen);
  // The closing lines: an empty one, then log lines (the time of day, two blanks, the message),
  // the last of all (below it at most the cursor's empty row).
  std::vector<std::string> closingLines(closing - 1, a.screen.end());
  while (!closingLines.empty() && closingLines.back().empty()) closingLines.pop_back();
  for (std::size_t i = 1; i < closingLines.size(); ++i) {
    closingLines[i] = closingLines[i].size() > 10 ? closingLines[i].substr(10) : closingLines[i];
  }
  EXPECT_EQ(closingLines, (std::vector<std::string>{"", "Sitzung wird beendet ...",
                                                    "getrennt. Die Verbindung ist zu."}))
      << joined(a.screen);
  EXPECT_FALSE(holds(a.screen, "Zum Schließen")) << joined(a.screen);
  EXPECT_TRUE(statusOnce(cli, statusTopic, "offline"));
  EXPECT_TRUE(cleanDisconnect(broker, kCodeAccount)) << broker.log();
  con.ask("release");
}

// The close button under wine: wine 8's console host has no handling of WM_CLOSE of its own, so
// the default one destroys the window, the host ends, and wine ends the agent without a
// CTRL_CLOSE_EVENT: no closing lines, no DISCONNECT. What still holds is that the session ends
// with the window and the broker marks the agent offline through its last will. (The shutdown
// on CTRL_CLOSE_EVENT itself can only be seen on Windows.)
// The agent is the packaged one (tests/windows/make-test-package), pointed at this test's broker
// and key: its window's title names the operator built in.
TEST_F(WindowsConsole, ClosedWindowEndsTheSessionOffline) {
  const std::filesystem::path packaged =
      kBuildDir / "package-test" / "dist" / "tova-agent-1.4.2-test.exe";
  requireWindowsProgram(packaged);
  if (IsSkipped() || HasFatalFailure()) return;
  Mosquitto broker({.auth = Auth::passwordFile, .accounts = {{"pc-close", "pw-close"}}});
  Signer signer;
  auto env = agentEnv(broker, Transport::tcp, signer);
  env["TOVA_USER"] = "pc-close";
  env["TOVA_PASS"] = "pw-close";
  MqttCli cli(broker);
  ConsoleDriver con(onDisplay(env));
  ASSERT_TRUE(con.ask("launch \"" + windowsPath(packaged) + "\"").ok()) << con.describe();
  Answer a = con.waitFor("verbunden und bereit");
  ASSERT_TRUE(a.ok()) << joined(a.screen) << con.describe();
  EXPECT_EQ(con.ask("title").status, "ok Fernhilfe \u2013 Praxis Dr. Weiß");
  shot("serving");
  ASSERT_TRUE(statusOnce(cli, "tova/pc-close/status", "online"));

  // No look at the window after this: a process attached to it would be ended with it.
  ASSERT_TRUE(con.ask("close").ok());
  EXPECT_EQ(con.ask("exit 30000").status.substr(0, 2), "ok") << con.describe();
  shot("closed");
  EXPECT_TRUE(statusOnce(cli, "tova/pc-close/status", "offline"));
}

// The keep-open wait: after a start error, a window opened for the agent alone stays until
// Enter; started from a command shell's window, the agent ends at once and the shell goes on.
TEST_F(WindowsConsole, KeepOpenWaitOnlyInAWindowOfItsOwn) {
  // No public key of the control side anywhere: a start error.
  const auto env = onDisplay({{"TOVA_USER", "pc-keep"}, {"TOVA_PASS", "pw"}});
  const std::vector<std::string> error = {
      "FEHLER: kein öffentlicher Schlüssel der Steuerseite -- weder beim Bauen",
      "eingelegt noch über TOVA_SIGN_PUB. Ohne ihn nimmt der Agent keine Befehle an."};
  {
    ConsoleDriver con(env);
    // No look at the window before the agent waits: attached, the driver would be a second
    // process of the console when the agent counts them. The driver waits until the agent has
    // used no processor time for 3 s; on a loaded machine a stall in its start can pass for
    // that, the driver looks too early and the agent rightly does not wait. Such a start is
    // tried again; an agent that never waits fails all three.
    Answer a;
    for (int attempt = 0; attempt < 3 && !a.ok(); ++attempt) {
      ASSERT_TRUE(con.ask("launch \"" + windowsPath(kAgent) + "\"").ok()) << con.describe();
      ASSERT_EQ(con.ask("idle 3000", 120s).status.substr(0, 2), "ok") << con.describe();
      a = con.waitForLast("Zum Schließen Enter drücken.", 20s);
    }
    ASSERT_TRUE(a.ok()) << joined(a.screen);
    shot("own-window-waits");
    ASSERT_GE(a.screen.size(), 4u) << joined(a.screen);
    // Log lines: the time of day, two blanks, the message.
    EXPECT_EQ(a.screen[0].substr(8), "  " + error[0]) << joined(a.screen);
    EXPECT_EQ(a.screen[1].substr(8), "  " + error[1]) << joined(a.screen);
    EXPECT_EQ(a.screen[2], "") << joined(a.screen);
    EXPECT_EQ(a.screen[3], "  Zum Schließen Enter drücken.") << joined(a.screen);
    EXPECT_EQ(con.ask("exit 2000").status, "running");
    ASSERT_TRUE(con.ask("line").ok());
    EXPECT_EQ(con.ask("exit 30000").status, "ok 2");
  }
  {
    ConsoleDriver con(env);
    ASSERT_TRUE(con.ask("launch cmd.exe").ok()) << con.describe();
    ASSERT_TRUE(con.waitForLast(">").ok()) << con.describe();
    const std::string shellCodePages = con.ask("codepages").status;
    ASSERT_NE(shellCodePages, "ok 65001 65001");
    ASSERT_TRUE(con.ask("line \"" + windowsPath(kAgent) + "\"").ok());
    Answer a = con.waitFor("FEHLER: kein öffentlicher Schlüssel");
    ASSERT_TRUE(a.ok()) << joined(a.screen);
    a = con.waitForLast(">");
    ASSERT_TRUE(a.ok()) << joined(a.screen);
    ASSERT_TRUE(con.ask("line echo agent-exit=%errorlevel%").ok());
    a = con.waitFor("agent-exit=2");
    ASSERT_TRUE(a.ok()) << joined(a.screen);
    shot("from-a-shell-no-wait");
    EXPECT_FALSE(holds(a.screen, "Zum Schließen")) << joined(a.screen);
    // The shell's window has its code pages back.
    EXPECT_EQ(con.ask("codepages").status, shellCodePages);
    con.ask("line exit");
    con.ask("exit 10000");
  }
}

// ---- The package an operator hands out (tests/windows/make-test-package makes it).
//
// The agent from scripts/package-windows runs under wine with no TOVA_* variables but the
// broker account: the broker URL, the broker's CA, the control side's key, the operator's name
// and the version all come from inside the program. The broker listens where the package was
// told (ssl://127.0.0.1:28883, a port of this test's own network namespace) with a server
// certificate of the CA built in; tova-ctl signs with the key whose public half was given.
TEST_F(WindowsAgent, PackagedAgentCarriesTheGivenSettings) {
  const std::filesystem::path dir = kBuildDir / "package-test";
  const std::filesystem::path exe = dir / "dist" / "tova-agent-1.4.2-test.exe";
  if (sanitizerBuild()) GTEST_SKIP() << "run in the builds without sanitizers";
  requireWindowsProgram(exe);
  if (IsSkipped() || HasFatalFailure()) return;

  TempDir tmp;
  const std::filesystem::path conf = tmp.path() / "mosquitto.conf";
  {
    std::ofstream c(conf);
    if (::geteuid() == 0) c << "user root\n";  // the key files are root's alone
    c << "listener 28883 127.0.0.1\nallow_anonymous true\n"
      << "cafile " << (dir / "broker-ca.pem").string() << "\n"
      << "certfile " << (dir / "broker.pem").string() << "\n"
      << "keyfile " << (dir / "broker.key").string() << "\n"
      << "log_dest stderr\nlog_type all\n";
  }
  ChildProcess broker("mosquitto", {.args = {"-c", conf.string()}, .env = {}});
  ASSERT_TRUE(broker.waitForLine("Opening ipv4 listen socket on port 28883", 10s))
      << broker.describe();

  // An OpenSSL configuration that would hold TLS at 1.1, which the broker does not speak,
  // planted where OpenSSL would look for one: under the current drive's root at the directory
  // the libraries were once built with (the cross-built prefix, before its build stopped naming
  // it), in the directory the libraries name now, and through OPENSSL_CONF. The agent reads
  // none of them and connects.
  const std::string planted =
      "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
      "[tls]\nMaxProtocol = TLSv1.1\n";
  const std::filesystem::path driveC = kPrefix / "drive_c";
  std::vector<std::filesystem::path> plantedAt = {
      driveC / "windows" / "system32" / "tova-no-openssl" / "openssl.cnf",
      tmp.path() / "openssl.cnf"};
  {
    std::ifstream cache(kBuildDir / "CMakeCache.txt");
    const std::string prefixKey = "TOVA_WINDOWS_DEPS:PATH=";
    for (std::string line; std::getline(cache, line);) {
      if (line.rfind(prefixKey, 0) != 0) continue;
      std::string old = std::filesystem::path(line.substr(prefixKey.size())).lexically_normal();
      while (!old.empty() && old.back() == '/') old.pop_back();
      old = old.substr(0, old.rfind('-'));  // the name before the build's recipe was in it
      plantedAt.push_back(driveC / std::filesystem::path(old).relative_path() / "ssl" /
                          "openssl.cnf");
    }
  }
  ASSERT_EQ(plantedAt.size(), 3u) << "no TOVA_WINDOWS_DEPS in " << kBuildDir / "CMakeCache.txt";
  for (const std::filesystem::path& p : plantedAt) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << planted;
  }
  struct Unplant {
    const std::vector<std::filesystem::path>& at;
    ~Unplant() {
      for (const std::filesystem::path& p : at) std::filesystem::remove(p);
    }
  } unplant{plantedAt};

  ChildProcess agent(
      TOVA_WINE64,
      {.args = {exe.string()},
       .env = underWine({{"TOVA_USER", "pc-pkg"},
                         {"TOVA_PASS", "pw"},
                         {"OPENSSL_CONF", "Z:" + plantedAt[1].string()}}),
       .workDir = driveC});
  ASSERT_TRUE(agent.waitForLine("verbunden und bereit", 120s)) << agent.describe();
  const std::string console = agent.text();
  for (const char* line : {"  Hilfe  : Praxis Dr. Weiß\n", "  Broker : ssl://127.0.0.1:28883\n",
                           "  Agent  : pc-pkg   (windows/amd64)\n"}) {
    EXPECT_NE(console.find(line), std::string::npos) << line << agent.describe();
  }

  const std::map<std::string, std::string> ctlEnv = {
      {"TOVA_CTL_BROKER", "ssl://127.0.0.1:28883"},
      {"TOVA_CTL_CA", (dir / "broker-ca.pem").string()},
      {"TOVA_CTL_KEY", (dir / "ctl.key").string()},
      {"PATH", "/usr/bin:/bin"}};
  {
    ChildProcess status(TOVA_CTL_PATH, {.args = {"status", "pc-pkg"}, .env = ctlEnv});
    ASSERT_EQ(status.waitExit(30s), 0) << status.describe();
    EXPECT_NE(status.text(Stream::out).find("1.4.2-test"), std::string::npos) << status.describe();
  }
  ChildProcess run(TOVA_CTL_PATH,
                   {.args = {"run", "pc-pkg", "--", "cmd", "/c", "echo hallo"}, .env = ctlEnv});
  ASSERT_EQ(run.waitExit(60s), 0) << run.describe() << agent.describe();
  EXPECT_EQ(run.text(Stream::out), "hallo\r\n");
  // A key of its own is not the one built in: the same command signed by it is refused.
  const std::filesystem::path otherKeys = tmp.path() / "other";
  std::filesystem::create_directories(otherKeys);
  {
    ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", otherKeys.string()}, .env = ctlEnv});
    ASSERT_EQ(keygen.waitExit(30s), 0) << keygen.describe();
  }
  auto otherEnv = ctlEnv;
  otherEnv["TOVA_CTL_KEY"] = (otherKeys / "tova-ctl.key").string();
  ChildProcess refused(
      TOVA_CTL_PATH,
      {.args = {"run", "--wait", "5", "pc-pkg", "--", "cmd", "/c", "echo x"}, .env = otherEnv});
  EXPECT_NE(refused.waitExit(60s), 0) << refused.describe();
  EXPECT_TRUE(agent.waitForLine("ABGELEHNT", 30s)) << agent.describe();
}

// The agent for one PC (make-test-package: --unattended pc-unatt): it logs in with the account
// built into it, no TOVA_USER or TOVA_PASS given. install.cmd copies it into Program Files; wine
// 8's schtasks.exe refuses to make a logon task (exit code 1), so under wine the script stops
// there with its failure message, and uninstall.cmd removes the copy again.
TEST_F(WindowsAgent, UnattendedPackageCarriesItsAccount) {
  const std::filesystem::path dir = kBuildDir / "package-test";
  const std::filesystem::path udir = dir / "dist" / "unattended-pc-unatt";
  const std::filesystem::path exe = udir / "tova-agent-1.4.2-test.exe";
  if (sanitizerBuild()) GTEST_SKIP() << "run in the builds without sanitizers";
  requireWindowsProgram(exe);
  if (IsSkipped() || HasFatalFailure()) return;

  std::string pass;
  {
    std::ifstream f(dir / "unattended.pass");
    std::getline(f, pass);
  }
  ASSERT_FALSE(pass.empty());
  Mosquitto broker({.auth = Auth::passwordFile, .accounts = {{"pc-unatt", pass}}});
  Signer signer;
  auto env = agentEnv(broker, Transport::tcp, signer);
  MqttCli cli(broker);
  {
    ChildProcess agent(TOVA_WINE64, {.args = {exe.string()}, .env = underWine(env)});
    ASSERT_TRUE(agent.waitForLine("verbunden und bereit", 120s)) << agent.describe();
    EXPECT_NE(agent.text().find("  Agent  : pc-unatt   (windows/amd64)\n"), std::string::npos)
        << agent.describe();
    EXPECT_TRUE(statusOnce(cli, "tova/pc-unatt/status", "online"));
  }

  const std::filesystem::path installed =
      kPrefix / "drive_c" / "Program Files" / "tova" / "tova-agent-pc-unatt.exe";
  std::filesystem::remove(installed);
  {
    ChildProcess install(TOVA_WINE64, {.args = {"cmd", "/c", windowsPath(udir / "install.cmd")},
                                       .env = underWine({})});
    EXPECT_EQ(install.waitExit(60s), 1) << install.describe();
    EXPECT_NE(install.text().find("Installation fehlgeschlagen."), std::string::npos)
        << install.describe();
  }
  EXPECT_TRUE(std::filesystem::exists(installed));
  {
    ChildProcess uninstall(TOVA_WINE64,
                           {.args = {"cmd", "/c", windowsPath(udir / "uninstall.cmd")},
                            .env = underWine({})});
    EXPECT_EQ(uninstall.waitExit(60s), 0) << uninstall.describe();
  }
  EXPECT_FALSE(std::filesystem::exists(installed));
}

}  // namespace
}  // namespace itest
