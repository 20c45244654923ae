// The console, signal and system-information facilities on POSIX.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/console.h"
#include "platform/console.h"
#include "platform/posix_util.h"
#include "platform/signals.h"
#include "platform/sysinfo.h"
#include "platform/syslog.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Puts the write end (or read end) of a pipe in place of a standard descriptor for one test.
class RedirectedFd {
 public:
  explicit RedirectedFd(int target) : target_(target) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(target_);
    const bool output = target_ != 0;
    ::dup2(output ? fds[1] : fds[0], target_);
    ::close(output ? fds[1] : fds[0]);
    other_ = output ? fds[0] : fds[1];
  }
  ~RedirectedFd() {
    ::dup2(saved_, target_);
    ::close(saved_);
    if (other_ >= 0) ::close(other_);
  }
  RedirectedFd(const RedirectedFd&) = delete;
  RedirectedFd& operator=(const RedirectedFd&) = delete;

  // The other end of the pipe: read what was written to an output, write input.
  int other() const { return other_; }
  void closeOther() {
    ::close(other_);
    other_ = -1;
  }

 private:
  int target_;
  int saved_ = -1;
  int other_ = -1;
};

TEST(Console, SinkWritesEachLineToStandardError) {
  std::string got;
  {
    RedirectedFd err(2);
    installConsole();
    base::println("Grüße %d", 1);
    base::writeConsole("» zwei\n");
    base::setConsoleSink(nullptr);
    char buf[256];
    const ssize_t n = ::read(err.other(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.assign(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "Grüße 1\n» zwei\n");
}

TEST(Console, ReadInputAndWaitForEnterReadStandardInput) {
  RedirectedFd in(0);
  const std::string typed = "typed line\nrest";
  ASSERT_EQ(::write(in.other(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  waitForEnter();  // returns on the line feed

  const std::string more = "abc";
  ASSERT_EQ(::write(in.other(), more.data(), more.size()), 3);
  char buf[16];
  EXPECT_EQ(readInput(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");

  const std::string partial = "no line feed";
  ASSERT_EQ(::write(in.other(), partial.data(), partial.size()),
            static_cast<ssize_t>(partial.size()));
  in.closeOther();
  waitForEnter();  // returns at the end of input
  EXPECT_EQ(readInput(buf, sizeof buf), 0u);
}

// consoleProcessCount as seen by a child in a session of its own, with or without a terminal.
int countInNewSession(const char* terminal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setsid() < 0) ::_exit(100);
    // A session leader without a terminal gets this one as its controlling terminal.
    if (terminal != nullptr && ::open(terminal, O_RDWR) < 0) ::_exit(101);
    ::_exit(static_cast<int>(consoleProcessCount()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Console, ProcessCountIsOneOnlyForTheLeaderOfItsTerminalsSession) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
  EXPECT_EQ(countInNewSession(name), 1);
  EXPECT_EQ(countInNewSession(nullptr), 0);
  ::close(master);
  if (::getsid(0) != ::getpid()) {
    EXPECT_EQ(consoleProcessCount(), 0u);
  }
}

TEST(Signals, DeliveredToTheCallbackWhileWatching) {
  prepareSignals();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Signal> got;
  {
    auto watcher = watchSignals([&](Signal s) {
      {
        std::lock_guard lock(mu);
        got.push_back(s);
      }
      cv.notify_all();
    });
    const std::pair<int, Signal> sent[] = {
        {SIGHUP, Signal::kHangup}, {SIGINT, Signal::kInterrupt}, {SIGTERM, Signal::kTerminate}};
    for (std::size_t i = 0; i < std::size(sent); ++i) {
      ASSERT_EQ(::kill(::getpid(), sent[i].first), 0);
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == i + 1; }));
      EXPECT_EQ(got[i], sent[i].second);
    }
  }
  // After the watcher is gone the signals stay blocked: one sent now does not end the process
  // and reaches a new watcher.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  auto again = watchSignals([&](Signal s) {
    {
      std::lock_guard lock(mu);
      got.push_back(s);
    }
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 4; }));
  EXPECT_EQ(got[3], Signal::kInterrupt);
}

TEST(Sysinfo, FullNameFromGecos) {
  const struct {
    const char* gecos;
    const char* want;
  } cases[] = {
      {"Anna Beispiel,Raum 3,0301,", "Anna Beispiel"},
      {"  Anna Beispiel  ", "Anna Beispiel"},
      {"& Beispiel", "Anna Beispiel"},
      {",Raum 3", ""},
      {"", ""},
      {"J\xc3\xbcrgen M\xc3\xbcller", "J\xc3\xbcrgen M\xc3\xbcller"},
  };
  for (const auto& c : cases) EXPECT_EQ(posix::gecosFullName(c.gecos, "anna"), c.want) << c.gecos;
}

// A log daemon's socket of the test's own: what comes is one message in the C library's form,
// as the security facility's notice.
TEST(Syslog, OneMessageToTheDaemonsSocket) {
  char dir[] = "/tmp/tova-syslog-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log";
  posix::UniqueFd daemon(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(daemon.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  ASSERT_TRUE(sendSyslog("tova-ctl", R"({"action":"run"})", path).ok());
  char buf[512];
  const ssize_t n = ::recv(daemon.get(), buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<std::size_t>(n));
  // "<85>Jan  3 14:41:04 tova-ctl[PID]: MESSAGE"
  const std::string tail = " tova-ctl[" + std::to_string(::getpid()) + R"(]: {"action":"run"})";
  ASSERT_EQ(got.size(), 4 + 15 + tail.size()) << got;
  EXPECT_TRUE(got.starts_with("<85>")) << got;
  EXPECT_TRUE(got.ends_with(tail)) << got;
  const std::string stamp = got.substr(4, 15);
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(stamp[0])) && stamp[3] == ' ' &&
              stamp[6] == ' ' && stamp[9] == ':' && stamp[12] == ':')
      << got;

  ::unlink(path.c_str());
  const base::Status gone = sendSyslog("tova-ctl", "x", path);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().text().find(path), std::string::npos) << gone.error().text();
  ::rmdir(dir);
}

TEST(Sysinfo, Facts) {
  EXPECT_EQ(processId(), ::getpid());
  EXPECT_STREQ(osName(), "linux");
#if defined(__x86_64__)
  EXPECT_STREQ(archName(), "amd64");
#endif
  const auto user = userName();
  ASSERT_TRUE(user.has_value());
  EXPECT_FALSE(user->empty());
  const auto full = userFullName();
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->empty());
  const auto host = hostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  ASSERT_EQ(::setenv("TOVA_TEST_VAR", "wert", 1), 0);
  EXPECT_EQ(getEnv("TOVA_TEST_VAR"), "wert");
  ::unsetenv("TOVA_TEST_VAR");
  EXPECT_EQ(getEnv("TOVA_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace platform
