#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_test_util.h"
#include "platform/sysinfo.h"
#include "platform/windows_util.h"  // first: windows.h before the headers that need it
#include "platform/winrules.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = WaitOutcome::Kind;
using windows::narrow;
using windows::widen;

using proctest::Finished;
using proctest::readAll;
using proctest::runToEnd;

// The directory of the test program, where the child program is built too.
std::string binDir() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = narrow(std::wstring_view(self, n));
  return path.substr(0, path.find_last_of("\\/"));
}

std::string childPath() { return binDir() + "\\windows_test_child.exe"; }

ProcessSpec child(std::vector<std::string> args) {
  ProcessSpec desc;
  desc.argv = {childPath()};
  desc.argv.insert(desc.argv.end(), args.begin(), args.end());
  return desc;
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nul = s.find('\0'); nul != std::string::npos; nul = s.find('\0', from)) {
    out.push_back(s.substr(from, nul - from));
    from = nul + 1;
  }
  return out;
}

// Sets an environment variable of the test process for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(widen(name)), old_(getEnv(name)) {
    ::SetEnvironmentVariableW(name_.c_str(), widen(value).c_str());
  }
  ~ScopedEnv() {
    ::SetEnvironmentVariableW(name_.c_str(), old_ ? widen(*old_).c_str() : nullptr);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::string> old_;
};

TEST(WindowsProcess, ArgumentsSurviveTheQuotingRoundTrip) {
  const std::vector<std::vector<std::string>> cases = {
      {"plain", "two words", ""},
      {"a\"b", "\"quoted\"", "end\\", "end with blank\\", "c:\\dir\\", "\\\\\"x"},
      {"tab\there", "line\nfeed", "vt\vx", "   ", "\\\\server\\share\\"},
      {"grüße", "ß→€", "\xf0\x9f\x98\x80", "%PATH%", "^&|<>"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {"args"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto f = runToEnd(child(argv));
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->wait.kind, Kind::kSuccess);
    EXPECT_EQ(splitNul(f->out), args) << win::commandLine(argv);
  }
}

TEST(WindowsProcess, ExitCodeIsTheFullUnsigned32BitValue) {
  const struct {
    const char* code;
    Kind kind;
    std::uint32_t want;
  } cases[] = {{"0", Kind::kSuccess, 0}, {"3", Kind::kExitCode, 3},
               {"3221225477", Kind::kExitCode, 0xC0000005u}, {"4294967295", Kind::kExitCode, 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    auto f = runToEnd(child({"exit", c.code}));
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->wait.kind, c.kind) << c.code;
    EXPECT_EQ(f->wait.exitCode, c.want) << c.code;
  }
}

TEST(WindowsProcess, StandardErrorHasItsOwnPipe) {
  auto f = runToEnd(child({"stderr", "to stderr"}));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->err, "to stderr");
  EXPECT_EQ(f->out, "");
}

TEST(WindowsProcess, VerbatimLineReachesTheCommandInterpreter) {
  const std::vector<std::string> argv = {"cmd", "/c", "exit 3"};
  const auto line = win::cmdShellLine(argv);
  ASSERT_TRUE(line);
  ProcessSpec desc;
  desc.argv = argv;
  desc.rawCommandLine = win::verbatimShellLine(*line);
  auto f = runToEnd(desc);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->wait.kind, Kind::kExitCode);
  EXPECT_EQ(f->wait.exitCode, 3u);

  ProcessSpec echo;
  echo.argv = {"cmd.exe", "/c", "echo hi"};
  echo.rawCommandLine = win::verbatimShellLine("echo hi");
  auto e = runToEnd(echo);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->wait.kind, Kind::kSuccess);
  EXPECT_EQ(e->out, "hi\r\n");
}

TEST(WindowsProcess, EnvironmentMergeIsWhatTheChildSees) {
  const ScopedEnv agentOwn("TOVA_TEST_AGENT", "agent");
  ProcessSpec desc = child({"env", "TOVA_TEST_AGENT", "TOVA_TEST_X", "TOVA_TEST_EQ", "SYSTEMROOT"});
  desc.env = {{"tova_test_agent", "override"}, {"TOVA_TEST_X", "1"}, {"TOVA_TEST_X", "2"},
              {"TOVA_TEST_EQ", "a=b"}};
  auto f = runToEnd(desc);
  ASSERT_TRUE(f) << f.error().text();
  const std::string systemRoot = getEnv("SYSTEMROOT").value_or("");
  EXPECT_EQ(f->out, "TOVA_TEST_AGENT=override\nTOVA_TEST_X=2\nTOVA_TEST_EQ=a=b\nSYSTEMROOT=" +
                        systemRoot + "\n");

  // Two keys that differ only in case: exactly one reaches the child.
  ProcessSpec twoCases = child({"env", "TOVA_TEST_CASE"});
  twoCases.env = {{"TOVA_TEST_CASE", "upper"}, {"tova_test_case", "lower"}};
  auto c = runToEnd(twoCases);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->out == "TOVA_TEST_CASE=upper\n" || c->out == "TOVA_TEST_CASE=lower\n") << c->out;

  // Without additions the child gets the agent's environment, with SYSTEMROOT.
  auto plain = runToEnd(child({"env", "TOVA_TEST_AGENT", "SYSTEMROOT"}));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->out, "TOVA_TEST_AGENT=agent\nSYSTEMROOT=" + systemRoot + "\n");
}

TEST(WindowsProcess, WithheldVariablesReachNoChild) {
  const ScopedEnv secret("TOVA_TEST_SECRET", "geheim");
  const ScopedEnv kept("TOVA_TEST_KEPT", "da");
  ProcessSpec desc = child({"env", "TOVA_TEST_SECRET", "TOVA_TEST_ADDED", "TOVA_TEST_KEPT"});
  desc.env = {{"TOVA_TEST_ADDED", "auch geheim"}};
  desc.withheldEnv = {"tova_test_secret", "TOVA_TEST_ADDED"};
  auto f = runToEnd(desc);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->out, "TOVA_TEST_SECRET unset\nTOVA_TEST_ADDED unset\nTOVA_TEST_KEPT=da\n");
}

// The start of a batch file is refused before anything runs when cmd.exe would act on a
// character of an argument; the verbatim form of cmd /c is not affected.
TEST(WindowsProcess, BatchFileArgumentsThatCmdWouldReadAreRefused) {
  const std::filesystem::path bat = widen(binDir() + "\\tova_test_batch.CMD");
  {
    std::ofstream f(bat, std::ios::binary);
    f << "@echo %~1\r\n";
  }
  ProcessSpec desc;
  desc.argv = {narrow(bat.wstring()), "x&echo eingeschleust"};
  Process p(desc, base::Context::root());
  const base::Status st = p.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "argument für eine stapeldatei enthält ein zeichen, das cmd.exe deutet: "
            "\"x&echo eingeschleust\"");
  EXPECT_EQ(p.wait().kind, Kind::kError);
  std::filesystem::remove(bat);
}

TEST(WindowsProcess, StartErrors) {
  ProcessSpec nulValue = child({"env"});
  nulValue.env = {{"TOVA_TEST_NUL", std::string("a\0b", 3)}};
  ProcessSpec nulArg = child({std::string("a\0b", 3)});
  ProcessSpec missing;
  missing.argv = {"tova-no-such-program"};
  ProcessSpec badDir = child({"exit", "0"});
  badDir.dir = binDir() + "\\no-such-dir";
  for (ProcessSpec* desc : {&nulValue, &nulArg, &missing, &badDir}) {
    Process p(*desc, base::Context::root());
    auto out = p.stdoutPipe();
    ASSERT_TRUE(out);
    EXPECT_FALSE(p.start()) << desc->argv.front();
    const ReadResult r = (*out)->read(nullptr, 0);
    EXPECT_EQ(r.n, 0u);
    char buf[8];
    EXPECT_TRUE((*out)->read(buf, sizeof buf).ended);
    EXPECT_EQ(p.wait().kind, Kind::kError);
  }
}

TEST(WindowsProcess, ProgramIsSearchedInTheAgentsPathNeverInTheCurrentDirectory) {
  // Found through PATH with the extension from PATHEXT.
  {
    const ScopedEnv path("PATH", binDir() + ";" + getEnv("PATH").value_or(""));
    ProcessSpec desc;
    desc.argv = {"windows_test_child", "exit", "5"};
    auto f = runToEnd(desc);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->wait.exitCode, 5u);
  }
  // Present in the current directory only: not started.
  wchar_t old[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_NE(::SetCurrentDirectoryW(widen(binDir()).c_str()), 0);
  ProcessSpec desc;
  desc.argv = {"windows_test_child", "exit", "5"};
  Process p(desc, base::Context::root());
  EXPECT_FALSE(p.start());
  ::SetCurrentDirectoryW(old);
}

TEST(WindowsProcess, EndOfContextTerminatesWithExitCodeOne) {
  const base::Context ctx = base::Context::root().child();
  // A long wait delay: the end must come from the first termination, at once.
  ProcessSpec desc = child({"sleep", "30000"});
  desc.waitDelay = 20s;
  Process p(desc, ctx);
  auto out = p.stdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(p.start());
  const auto started = Clock::now();
  ctx.cancel();
  EXPECT_EQ(readAll(**out), "");
  const WaitOutcome w = p.wait();
  EXPECT_EQ(w.kind, Kind::kExitCode);
  EXPECT_EQ(w.exitCode, 1u);
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(WindowsProcess, GrandchildHoldingThePipesDelaysTheEndOnlyByTheGrace) {
  auto f = runToEnd(child({"hold", "20000"}));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->wait.kind, Kind::kSuccess);
  EXPECT_GE(f->reading, kPipeGrace - 100ms);
  EXPECT_LT(f->reading, kPipeGrace + 5s);
  const DWORD grandchild = static_cast<DWORD>(std::stoul(f->out));
  const windows::UniqueHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, grandchild));
  ASSERT_TRUE(h.valid());
  ::TerminateProcess(h.get(), 1);
}

TEST(WindowsProcess, DroppingARunningProcessTerminatesIt) {
  const auto started = Clock::now();
  {
    Process p(child({"sleep", "30000"}), base::Context::root());
    ASSERT_TRUE(p.start());
  }
  EXPECT_LT(Clock::now() - started, 10s);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(WindowsProcess, StandardInputPipe) {
  ProcessSpec shell;
  shell.argv = {"cmd.exe", "/q"};
  Process p(shell, base::Context::root());
  auto in = p.stdinPipe();
  auto out = p.stdoutPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_TRUE(p.start().ok());
  std::this_thread::sleep_for(1s);  // cmd.exe waits in its first read
  std::promise<bool> first;
  (*in)->writeAsync("echo hallo\r\n", [&](bool ok) { first.set_value(ok); });
  EXPECT_TRUE(first.get_future().get());
  std::this_thread::sleep_for(500ms);
  std::promise<bool> written;
  (*in)->writeAsync("echo zwei\r\nexit 3\r\n", [&](bool ok) { written.set_value(ok); });
  auto done = written.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the write did not complete";
  EXPECT_TRUE(done.get());
  (*in)->close();
  const std::string text = proctest::readAll(**out);
  EXPECT_NE(text.find("hallo\r\nzwei\r\n"), std::string::npos) << text;
  // Wine's cmd.exe ends a piped session with 0 whatever "exit" says; the end itself is checked.
  EXPECT_NE(p.wait().kind, WaitOutcome::Kind::kError);
}

}  // namespace
}  // namespace platform
