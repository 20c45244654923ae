// What a real POSIX system does with the children (descriptors, signals, program search, the
// environment, real pipes held by a grandchild); the logic alone is in process_logic_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_test_util.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = WaitOutcome::Kind;

using proctest::Finished;
using proctest::readAll;
using proctest::runToEnd;

using Env = std::vector<std::pair<std::string, std::string>>;

ProcessSpec desc(std::vector<std::string> argv, std::string dir = {}, Env env = {}) {
  ProcessSpec s;
  s.argv = std::move(argv);
  s.dir = std::move(dir);
  s.env = std::move(env);
  return s;
}

ProcessSpec shell(const std::string& script) { return desc({"sh", "-c", script}); }

// Every test ends with no child left, running or unreaped.
class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
};

struct EndCase {
  const char* name;
  std::string script;
  std::string out;
  std::string err;
  Kind kind;
  std::uint32_t code;
};

TEST_F(ProcessTest, OutputAndEnd) {
  const EndCase cases[] = {
      {"both pipes", "echo out; echo err >&2", "out\n", "err\n", Kind::kSuccess, 0},
      {"exit code", "echo partial; exit 3", "partial\n", "", Kind::kExitCode, 3},
      {"exit code 255", "exit 255", "", "", Kind::kExitCode, 255},
      {"killed by a signal", "kill -9 $$", "", "", Kind::kNoStatus, 0},
      {"stdin is the null device", "readlink /proc/self/fd/0; cat", "/dev/null\n", "",
       Kind::kSuccess, 0},
  };
  for (const EndCase& c : cases) {
    auto f = runToEnd(shell(c.script));
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().text();
    EXPECT_EQ(f->out, c.out) << c.name;
    EXPECT_EQ(f->err, c.err) << c.name;
    EXPECT_EQ(f->wait.kind, c.kind) << c.name;
    EXPECT_EQ(f->wait.exitCode, c.code) << c.name;
  }
}

TEST_F(ProcessTest, LargeOutputOnBothPipesArrivesWhole) {
  auto f = runToEnd(shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"));
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->out.size(), 3000000u);
  EXPECT_EQ(f->err.size(), 2000000u);
  EXPECT_EQ(f->wait.kind, Kind::kSuccess);
}

TEST_F(ProcessTest, OnlyTheStandardDescriptorsReachTheChild) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto f = runToEnd(shell("ls /proc/self/fd"));
  ::close(leaked);
  ASSERT_TRUE(f.ok()) << f.error().text();
  // ls itself holds one more descriptor for the directory it lists.
  std::istringstream lines(f->out);
  std::vector<int> fds;
  for (std::string line; std::getline(lines, line);) fds.push_back(std::stoi(line));
  ASSERT_GE(fds.size(), 3u);
  EXPECT_EQ(fds[0], 0);
  EXPECT_EQ(fds[1], 1);
  EXPECT_EQ(fds[2], 2);
  EXPECT_LE(fds.size(), 4u) << f->out;
}

void onSignal(int) {}

// The child starts with no blocked signals, no handler of the agent's, and a broken pipe's
// default action; what the agent ignores otherwise stays ignored, as an inherited nohup would.
TEST_F(ProcessTest, ChildStartsWithNoBlockedSignalsAndNoHandlers) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigset_t old;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  struct sigaction handled {};
  handled.sa_handler = onSignal;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction was[3] {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handled, &was[0]), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignored, &was[1]), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &was[2]), 0);
  // cat sets no handlers of its own (grep, for one, catches SIGSEGV).
  auto f = runToEnd(desc({"cat", "/proc/self/status"}));
  ::sigaction(SIGUSR1, &was[0], nullptr);
  ::sigaction(SIGUSR2, &was[1], nullptr);
  ::sigaction(SIGPIPE, &was[2], nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(f.ok()) << f.error().text();
  std::istringstream lines(f->out);
  std::map<std::string, std::uint64_t> masks;
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (line.starts_with("Sig") && tab != std::string::npos) {
      masks[line.substr(0, tab)] = std::stoull(line.substr(tab + 1), nullptr, 16);
    }
  }
  auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
  EXPECT_EQ(masks.at("SigBlk:"), 0u) << f->out;
  EXPECT_EQ(masks.at("SigCgt:"), 0u) << f->out;
  EXPECT_NE(masks.at("SigIgn:") & bit(SIGUSR2), 0u) << f->out;
  EXPECT_EQ(masks.at("SigIgn:") & bit(SIGPIPE), 0u) << f->out;
}

// A file that can be executed but holds no program: the start fails with the system's reason,
// and the child that tried is reaped (the fixture checks that none is left).
TEST_F(ProcessTest, AProgramThatCannotStartIsAStartError) {
  const std::string path = ::testing::TempDir() + "tova-not-a-program";
  {
    std::ofstream f(path, std::ios::binary);
    f << "\x7f\x01\x02 not a program\n";
  }
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  Process process(desc({path}), base::Context::root());
  auto out = process.stdoutPipe();
  ASSERT_TRUE(out.ok());
  auto st = process.start();
  ::unlink(path.c_str());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "fork/exec " + path + ": " + std::strerror(ENOEXEC));
  EXPECT_EQ(readAll(**out), "");
  EXPECT_EQ(process.wait().kind, Kind::kError);
}

TEST_F(ProcessTest, EndOfContextKillsTheProcess) {
  for (const bool byDeadline : {false, true}) {
    // The context ends at a set time, not at a set moment of the process: the time leaves room
    // for the start first, which fails once the context has ended.
    const base::Context root = base::Context::root();
    const base::Context ctx = byDeadline ? root.withTimeout(500ms) : root.child();
    std::thread canceller([&] {
      if (!byDeadline && !ctx.waitFor(500ms)) ctx.cancel();
    });
    const auto begin = Clock::now();
    auto f = runToEnd(desc({"sleep", "30"}), ctx);
    canceller.join();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->wait.kind, Kind::kNoStatus) << byDeadline;
    EXPECT_LT(Clock::now() - begin, 1500ms) << byDeadline;  // before the wait delay's kill
    EXPECT_EQ(ctx.state(),
              byDeadline ? base::Context::State::kDeadline : base::Context::State::kCancelled);
  }
}

struct StartErrorCase {
  const char* name;
  ProcessSpec desc;
  std::string error;  // exact text, or a part of it when partial
  bool partial;
};

TEST_F(ProcessTest, StartErrors) {
  const StartErrorCase cases[] = {
      {"unknown program",
       desc({"tova-no-such-program"}),
       R"(exec: "tova-no-such-program": executable file not found in $PATH)",
       false},
      {"empty program", desc({""}), R"(exec: "": executable file not found in $PATH)", false},
      {"program with blank in front", desc({" sh", "-c", "true"}),
       R"(exec: " sh": executable file not found in $PATH)", false},
      {"missing path", desc({"/nonexistent/tova/prog"}),
       R"(exec: "/nonexistent/tova/prog": stat /nonexistent/tova/prog: No such file or directory)",
       false},
      {"directory as program", desc({"/tmp/"}), R"(exec: "/tmp/": permission denied)", false},
      {"missing directory", desc({"true"}, "/nonexistent/tova/dir"),
       "chdir /nonexistent/tova/dir: No such file or directory", false},
      {"file as directory", desc({"true"}, "/etc/hostname"), "chdir /etc/hostname: Not a directory",
       false},
      {"NUL in an environment value",
       desc({"true"}, "", {{"GOOD", "1"}, {"BAD", std::string("a\0b", 3)}}),
       R"(exec: environment variable "BAD" contains a NUL character)",
       false},
      {"NUL in an environment key", desc({"true"}, "", {{std::string("K\0", 2), "1"}}),
       "contains a NUL character", true},
      {"NUL in an argument", desc({"echo", std::string("a\0b", 3)}),
       "exec: argument 1 contains a NUL character", false},
      {"no command", desc({}), "exec: no command", false},
  };
  for (const StartErrorCase& c : cases) {
    Process process(c.desc, base::Context::root());
    auto out = process.stdoutPipe();
    ASSERT_TRUE(out.ok()) << c.name;
    auto st = process.start();
    ASSERT_FALSE(st.ok()) << c.name;
    if (c.partial) {
      EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
    } else {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
    // The pipe's reader ends at once after a failed start.
    EXPECT_EQ(readAll(**out), "") << c.name;
    EXPECT_EQ(process.wait().kind, Kind::kError) << c.name;
  }
}

// Lines "NAME=value" of the child's environment that start with prefix.
std::vector<std::string> envLines(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

TEST_F(ProcessTest, EnvironmentAdditionsFollowTheAgentsAndLaterOnesWin) {
  ASSERT_EQ(::setenv("TOVA_TEST_AGENT", "agent", 1), 0);
  ProcessSpec withEnv = desc({"env"});
  withEnv.env = {{"TOVA_TEST_X", "1"},
              {"TOVA_TEST_AGENT", "override"},
              {"TOVA_TEST_X", "2"},
              {"TOVA_TEST_EMPTY", ""},
              {"TOVA_TEST_EQ", "a=b"}};
  auto f = runToEnd(withEnv);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(envLines(f->out, "TOVA_TEST_"),
            (std::vector<std::string>{"TOVA_TEST_AGENT=override", "TOVA_TEST_X=2",
                                      "TOVA_TEST_EMPTY=", "TOVA_TEST_EQ=a=b"}));
  EXPECT_EQ(envLines(f->out, "PATH=").size(), 1u);

  auto plain = runToEnd(desc({"env"}));
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(envLines(plain->out, "TOVA_TEST_"),
            std::vector<std::string>{"TOVA_TEST_AGENT=agent"});
  ::unsetenv("TOVA_TEST_AGENT");
}

TEST_F(ProcessTest, WithheldVariablesReachNoChild) {
  ASSERT_EQ(::setenv("TOVA_TEST_SECRET", "geheim", 1), 0);
  ASSERT_EQ(::setenv("TOVA_TEST_KEPT", "da", 1), 0);
  ProcessSpec child = desc({"env"});
  // Withheld whether the agent has it or an addition names it; the name must match exactly.
  child.env = {{"TOVA_TEST_ADDED", "auch geheim"}, {"TOVA_TEST_OWN", "ja"}};
  child.withheldEnv = {"TOVA_TEST_SECRET", "TOVA_TEST_ADDED", "tova_test_kept"};
  auto f = runToEnd(child);
  ::unsetenv("TOVA_TEST_SECRET");
  ::unsetenv("TOVA_TEST_KEPT");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(envLines(f->out, "TOVA_TEST_"),
            (std::vector<std::string>{"TOVA_TEST_KEPT=da", "TOVA_TEST_OWN=ja"}));
  EXPECT_EQ(envLines(f->out, "PATH=").size(), 1u);
}

// A directory with an executable script, the agent's PATH and current directory set per case and
// restored afterwards.
class ProgramSearchTest : public ProcessTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tova-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/sub");
    const std::string script = dir_ + "/tova-probe";
    std::ofstream(script) << "#!/bin/sh\necho \"probe $PWD $PATH\"\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    oldPath_ = std::getenv("PATH");
    oldCwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
    ProcessTest::TearDown();
  }

  std::string dir_;
  std::string oldPath_;
  std::filesystem::path oldCwd_;
};

TEST_F(ProgramSearchTest, CurrentDirectoryIsNeverSearched) {
  std::filesystem::current_path(dir_);
  for (const std::string path : {":/usr/bin:/bin", ".:/usr/bin:/bin", "/usr/bin::/bin",
                                 "/usr/bin:/bin:", "sub/..:/usr/bin:/bin"}) {
    ::setenv("PATH", path.c_str(), 1);
    Process process(desc({"tova-probe"}), base::Context::root());
    auto st = process.start();
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.error().text(), R"(exec: "tova-probe": executable file not found in $PATH)");
  }
}

TEST_F(ProgramSearchTest, SearchUsesTheAgentsPathNotTheCommands) {
  ::setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  ProcessSpec probe = desc({"tova-probe"}, "/", {{"PATH", "/only/for/the/child"}});
  auto f = runToEnd(probe);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->out, "probe / /only/for/the/child\n");

  ::setenv("PATH", "/usr/bin:/bin", 1);
  probe.env = {{"PATH", dir_}};
  Process process(probe, base::Context::root());
  EXPECT_FALSE(process.start().ok());
}

TEST_F(ProgramSearchTest, RelativePathIsTakenRelativeToDir) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  std::filesystem::current_path("/");
  auto f = runToEnd(desc({"./tova-probe"}, dir_));
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->out, "probe " + dir_ + " /usr/bin:/bin\n");

  // A relative dir: the program is found below it, the child runs in it.
  std::filesystem::current_path(dir_);
  auto nested = runToEnd(desc({"../tova-probe"}, "sub"));
  ASSERT_TRUE(nested.ok()) << nested.error().text();
  EXPECT_EQ(nested->out, "probe " + dir_ + "/sub /usr/bin:/bin\n");
}

// The grandchild's pid, printed by the script as its first line.
pid_t firstLinePid(const std::string& out) { return static_cast<pid_t>(std::stol(out)); }

TEST_F(ProcessTest, GrandchildHoldingThePipesDelaysTheEndOnlyByTheGrace) {
  auto f = runToEnd(shell("sleep 30 & echo $!"));
  ASSERT_TRUE(f.ok()) << f.error().text();
  ::kill(firstLinePid(f->out), SIGKILL);
  EXPECT_EQ(f->wait.kind, Kind::kSuccess);
  EXPECT_GE(f->reading, kPipeGrace - 200ms);
  EXPECT_LT(f->reading, kPipeGrace + 1500ms);
}

TEST_F(ProcessTest, DroppingARunningProcessKillsAndReapsIt) {
  const auto begin = Clock::now();
  {
    Process process(desc({"sleep", "30"}), base::Context::root());
    auto out = process.stdoutPipe();
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(process.start().ok());
  }
  EXPECT_LT(Clock::now() - begin, 1s);
}

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many running children, their pipes read and their ends awaited on the process loop: the
// threads of the program do not grow with them, and every one ends with its own output and code.
TEST_F(ProcessTest, ManyChildrenShareTheLoopThread) {
  constexpr int kChildren = 100;
  struct Child {
    std::unique_ptr<Process> process;
    std::unique_ptr<Reader> out;
    char buf[64];
    std::string got;
  };
  std::vector<Child> children(kChildren);
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  std::vector<std::uint32_t> codes(kChildren);
  const base::Context root = base::Context::root();
  std::function<void(Child&)> readOn = [&](Child& c) {
    c.out->readAsync(c.buf, sizeof c.buf, [&](ReadResult r) {
      c.got.append(c.buf, r.n);
      if (!r.ended) return readOn(c);
      std::lock_guard lock(mu);
      ++ended;
      cv.notify_all();
    });
  };
  const std::size_t before = threadsOfThisProcess();
  for (int i = 0; i < kChildren; ++i) {
    Child& c = children[static_cast<std::size_t>(i)];
    const std::string n = std::to_string(i);
    c.process = std::make_unique<Process>(shell("echo " + n + "; sleep 1; exit " + n), root);
    auto out = c.process->stdoutPipe();
    ASSERT_TRUE(out.ok());
    c.out = std::move(*out);
    ASSERT_TRUE(c.process->start().ok()) << i;
    readOn(c);
    c.process->waitAsync([&, i](WaitOutcome w) {
      std::lock_guard lock(mu);
      codes[static_cast<std::size_t>(i)] = w.exitCode;
      ++ended;
      cv.notify_all();
    });
  }
  // Counted while they all still run.
  EXPECT_LE(threadsOfThisProcess(), before + 2);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ended == 2 * kChildren; }));
  }
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(children[static_cast<std::size_t>(i)].got, std::to_string(i) + "\n");
    EXPECT_EQ(codes[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i));
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Writes each piece and waits until it is in the pipe (or refused); the result of every write.
std::vector<bool> writeAll(Writer& w, const std::vector<std::string>& pieces) {
  std::vector<bool> results;
  for (const std::string& piece : pieces) {
    std::promise<bool> done;
    w.writeAsync(piece, [&done](bool ok) { done.set_value(ok); });
    results.push_back(done.get_future().get());
  }
  return results;
}

TEST_F(ProcessTest, StandardInputPipe) {
  {  // Pieces larger than a pipe's buffer arrive whole and in order; close ends the input.
    Process p(shell("wc -c; echo done >&2"), base::Context::root());
    auto in = p.stdinPipe();
    auto out = p.stdoutPipe();
    auto err = p.stderrPipe();
    ASSERT_TRUE(in.ok() && out.ok() && err.ok());
    EXPECT_FALSE(p.stdinPipe().ok()) << "a second stdin pipe";
    ASSERT_TRUE(p.start().ok());
    std::thread writer([&] {
      EXPECT_EQ(writeAll(**in, {std::string(200000, 'a'), "", std::string(70000, '\0')}),
                (std::vector<bool>{true, true, true}));
      (*in)->close();
    });
    std::string errText;
    std::thread errReader([&] { errText = readAll(**err); });
    EXPECT_EQ(readAll(**out), "270000\n");
    writer.join();
    errReader.join();
    EXPECT_EQ(errText, "done\n");
    EXPECT_EQ(p.wait().kind, Kind::kSuccess);
    EXPECT_EQ(writeAll(**in, {"late"}), std::vector<bool>{false}) << "a write after close";
  }
  {  // A child that stops reading: the write that waits fails when the process ends, and so
     // does every write after it.
    Process p(shell("head -c 1 >/dev/null; sleep 0.2"), base::Context::root());
    auto in = p.stdinPipe();
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(p.start().ok());
    const auto results = writeAll(**in, {"x", std::string(1 << 20, 'y'), "z"});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_FALSE(results[2]);
    EXPECT_EQ(p.wait().kind, Kind::kSuccess);
  }
  {  // Without the pipe the child reads the null device, as before.
    auto f = runToEnd(shell("wc -c"));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->out, "0\n");
  }
}

}  // namespace
}  // namespace platform
