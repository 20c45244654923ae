#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include "base/console.h"
#include "platform/console.h"
#include "platform/posix_util.h"

namespace platform {
namespace {

// Each piece in one write call to standard error; only a partial or interrupted write goes on
// with the rest. A pipe takes a write of more than PIPE_BUF bytes in parts, between which other
// writers' bytes could land, so the writes of one piece are kept together by the sink's own
// lock. It is held only for the write calls themselves.
class StderrSink final : public base::ConsoleSink {
 public:
  void write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    while (!bytes.empty()) {
      const ssize_t n = ::write(2, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

void installConsole() {
  // A closed standard error must be a failed write that is ignored, not the end of the agent.
  std::signal(SIGPIPE, SIG_IGN);
  static StderrSink sink;
  base::setConsoleSink(&sink);
}

std::thread consoleWriterThread(std::function<void()> fn) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  std::thread t(std::move(fn));  // takes the mask of this thread
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return t;
}

void startConsoleSession(std::string_view) {}
void restoreConsole() {}

void binaryStandardStreams() {}

bool standardOutputIsTerminal() {
  return ::isatty(1) == 1;
}
bool standardErrorIsTerminal() {
  return ::isatty(2) == 1;
}
bool standardInputIsTerminal() {
  return ::isatty(0) == 1;
}

std::size_t readInput(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(0, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

std::uint32_t consoleProcessCount() {
  const pid_t self = ::getpid();
  if (::getsid(0) != self) return 0;
  const posix::UniqueFd tty(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) return 0;
  return ::tcgetsid(tty.get()) == self ? 1 : 0;
}

void waitForEnter() {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') return;
    }
  }
}

}  // namespace platform
