// The POSIX side of a process: the program search, the environment, posix_spawn, and the exit
// of the child seen on the loop through a pidfd (a waiting thread where the kernel has none).
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "platform/posix_util.h"
#include "platform/process_seam.h"

extern char** environ;  // NOLINT: the process environment, declared by POSIX without a header

namespace platform {
namespace {

using posix::errnoText;
using posix::UniqueFd;
namespace asio = boost::asio;
using seam::hasNul;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The program's path, absolute so that it does not depend on the child's working directory.
// A bare name is searched in the absolute directories of the agent's own PATH: an empty or
// relative element would mean the current directory (or one below it) and is skipped.
base::Result<std::string> resolveProgram(const std::string& name, const std::string& dir) {
  if (name.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!name.empty() && path != nullptr) {
      const std::size_t colon = rest.find(':');
      const std::string_view element = rest.substr(0, colon);
      if (!element.empty() && element.front() == '/') {
        std::string candidate = joinPath(element, name);
        if (isExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return base::errorf("exec: %q: executable file not found in $PATH", name);
  }
  std::string path = name;
  if (path.front() != '/') {
    if (!dir.empty()) path = joinPath(dir, name);
    if (path.front() != '/') {
      std::error_code ec;
      const std::filesystem::path cwd = std::filesystem::current_path(ec);
      if (ec) return base::errorf("exec: %q: current directory: %s", name, ec.message());
      path = joinPath(cwd.string(), path);
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::errorf("exec: %q: stat %s: %s", name, path, errnoText(errno));
  }
  if (!isExecutableFile(path)) return base::errorf("exec: %q: permission denied", name);
  return path;
}

// The agent's environment followed by the additions; of entries with equal names the last one
// stays, in its place; entries with a withheld name are left out.
base::Result<std::vector<std::string>> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& additions,
    const std::vector<std::string>& withheld) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [key, value] : additions) {
    if (hasNul(key) || hasNul(value)) {
      return base::errorf("exec: environment variable %q contains a NUL character", key);
    }
    entries.push_back(key + "=" + value);
  }
  // A withheld name counts as taken from the start, so no entry of that name is kept.
  std::unordered_set<std::string_view> seen(withheld.begin(), withheld.end());
  std::vector<std::string> out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string_view entry = *it;
    if (seen.insert(entry.substr(0, entry.find('='))).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// A pipe whose ends are above the standard descriptors, so the child's dup2 onto 0, 1 and 2
// never meets them there; the end the agent keeps (the read end, or the write end of an input
// pipe) does not block.
base::Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, bool input = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::errorf("pipe: %s", errnoText(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::errorf("pipe: %s", errnoText(errno));
    end = UniqueFd(moved);
  }
  UniqueFd& ours = ends[input ? 1 : 0];
  const int flags = ::fcntl(ours.get(), F_GETFL);
  if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::errorf("pipe: %s", errnoText(errno));
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return {};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class PosixPipe final : public seam::StreamPipe {
 public:
  PosixPipe(asio::io_context& io, UniqueFd readEnd, UniqueFd writeEnd)
      : StreamPipe(seam::PipeStream(io, readEnd.release())), write_(std::move(writeEnd)) {}
  void closeWriteEnd() override { write_.reset(); }
  int writeFd() const { return write_.get(); }

 private:
  UniqueFd write_;
};

class PosixInputPipe final : public seam::StreamInputPipe {
 public:
  PosixInputPipe(asio::io_context& io, UniqueFd readEnd, UniqueFd writeEnd)
      : StreamInputPipe(seam::PipeStream(io, writeEnd.release())), read_(std::move(readEnd)) {}
  void closeReadEnd() override { read_.reset(); }
  int readFd() const { return read_.get(); }

 private:
  UniqueFd read_;
};

// A descriptor that becomes readable when the process ends; none where the kernel has no pidfd.
UniqueFd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return UniqueFd();
}

class PosixChild final : public seam::Child {
 public:
  PosixChild(asio::io_context& io, pid_t pid) : io_(io), pid_(pid) {
    if (UniqueFd fd = openPidfd(pid); fd.valid()) pidfd_.emplace(io, fd.release());
  }
  ~PosixChild() override {
    if (waiter_.joinable()) waiter_.join();
  }

  // The child stays a zombie until collect reaps it, and both run on the loop thread: a signal
  // sent before that always reaches our own child.
  void terminate() override {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  void onExit(std::function<void()> done) override {
    if (pidfd_) {
      pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                         [done = std::move(done)](const boost::system::error_code& ec) {
                           if (ec != asio::error::operation_aborted) done();
                         });
      return;
    }
    waiter_ = std::thread([this, done = std::move(done)]() mutable {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
      asio::post(io_, std::move(done));
    });
  }

  WaitOutcome collect() override {
    int st = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid_, &st, 0);
    } while (got < 0 && errno == EINTR);
    const int err = got < 0 ? errno : 0;
    reaped_ = true;
    WaitOutcome out;
    if (got < 0) {
      out.kind = WaitOutcome::Kind::kError;
      out.error = base::errorf("wait: %s", errnoText(err));
    } else if (WIFEXITED(st)) {
      out.exitCode = static_cast<std::uint32_t>(WEXITSTATUS(st));
      out.kind = out.exitCode == 0 ? WaitOutcome::Kind::kSuccess : WaitOutcome::Kind::kExitCode;
    } else {
      out.kind = WaitOutcome::Kind::kNoStatus;
    }
    return out;
  }

 private:
  asio::io_context& io_;
  const pid_t pid_;
  bool reaped_ = false;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  std::thread waiter_;  // only without a pidfd
};

// What the child of startChild does before its program starts; all of it prepared by the parent,
// since the child may only make system calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int fds[3];          // the descriptor for 0, 1 and 2; -1: /dev/null
  const char* dir;     // nullptr: the agent's
  int report;          // where an errno goes when the program cannot start
};

[[noreturn]] void failChild(int report) {
  const int e = errno;
  ssize_t ignored = ::write(report, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// The child's side of startChild. It shares the parent's memory until its program starts (the
// parent waits meanwhile), so it only makes system calls and never returns.
[[noreturn]] __attribute__((noinline)) void becomeProgram(const ChildPlan& plan) {
  // Every handler goes back to the default before any signal can come in, and a broken pipe gets
  // its default action even where the agent ignores it; other ignored signals stay ignored. The
  // C library's own two signals cannot be changed here and are never sent to the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || (sig > SIGSYS && sig < SIGRTMIN)) continue;
    struct sigaction now {};
    if (sig == SIGPIPE ||
        (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL &&
         now.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  // The child starts with no blocked signals (the agent blocks its session signals).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    if (plan.fds[fd] >= 0) {
      if (::dup2(plan.fds[fd], fd) < 0) failChild(plan.report);
      continue;
    }
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) failChild(plan.report);
    if (null != fd) {
      if (::dup2(null, fd) < 0) failChild(plan.report);
      ::close(null);
    }
  }
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) failChild(plan.report);
  // The agent's own descriptors (sockets of libraries among them) never reach the child; the
  // report pipe is closed by the program's start.
  const auto report = static_cast<unsigned>(plan.report);
  if ((report > 3 && ::close_range(3, report - 1, 0) != 0) ||
      ::close_range(report + 1, ~0U, 0) != 0) {
    // A kernel without close_range (before 5.9): each descriptor up to the limit.
    struct rlimit lim {};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(lim.rlim_cur, 1u << 20)
                           : 65536;
    for (rlim_t fd = 3; fd < top; ++fd) {
      if (fd != report) ::close(static_cast<int>(fd));
    }
  }
  ::execve(plan.program, plan.argv, plan.envp);
  failChild(plan.report);
}

// Starts the child as vfork does: no copy of the parent's page tables and no stack of its own to
// map, the parent held until the program has started (or failed to). Returns its pid, or -1 with
// errno set.
__attribute__((noinline)) pid_t startChild(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) becomeProgram(plan);
  return pid;
}

}  // namespace

namespace seam {

std::size_t available(PipeStream& readEnd) {
  int n = 0;
  if (::ioctl(readEnd.native_handle(), FIONREAD, &n) < 0) return 0;
  return static_cast<std::size_t>(std::max(n, 0));
}

void prepareLoopThread() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

base::Result<std::unique_ptr<Pipe>> makePipe(asio::io_context& io) {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  if (auto st = platform::makePipe(readEnd, writeEnd); !st) return st.error();
  return std::unique_ptr<Pipe>(
      std::make_unique<PosixPipe>(io, std::move(readEnd), std::move(writeEnd)));
}

base::Result<std::unique_ptr<InputPipe>> makeInputPipe(asio::io_context& io) {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  if (auto st = platform::makePipe(readEnd, writeEnd, true); !st) return st.error();
  return std::unique_ptr<InputPipe>(
      std::make_unique<PosixInputPipe>(io, std::move(readEnd), std::move(writeEnd)));
}

base::Result<std::unique_ptr<Child>> spawn(const ProcessSpec& desc, InputPipe* in, Pipe* out,
                                           Pipe* err, asio::io_context& io) {
  if (!desc.dir.empty()) {
    struct stat st {};
    if (::stat(desc.dir.c_str(), &st) != 0) {
      return base::errorf("chdir %s: %s", desc.dir, errnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return base::errorf("chdir %s: %s", desc.dir, errnoText(ENOTDIR));
  }
  auto program = resolveProgram(desc.argv.front(), desc.dir);
  if (!program) return program.error();
  auto env = childEnvironment(desc.env, desc.withheldEnv);
  if (!env) return env.error();

  const int stdoutWrite = out != nullptr ? static_cast<PosixPipe*>(out)->writeFd() : -1;
  const int stderrWrite = err != nullptr ? static_cast<PosixPipe*>(err)->writeFd() : -1;
  const int stdinRead = in != nullptr ? static_cast<PosixInputPipe*>(in)->readFd() : -1;
  std::vector<std::string> args = desc.argv;
  std::vector<char*> argvPtrs = pointers(args);
  std::vector<char*> envPtrs = pointers(*env);
  // Why the child could not become the program: its errno, written to this pipe, whose write end
  // the program's start closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return base::errorf("exec: cannot prepare the process: %s", errnoText(errno));
  }
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);
  // Above the standard descriptors, which the child replaces.
  for (UniqueFd* end : {&reportRead, &reportWrite}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::errorf("exec: cannot prepare the process: %s", errnoText(errno));
    *end = UniqueFd(moved);
  }
  const ChildPlan plan{program->c_str(), argvPtrs.data(), envPtrs.data(),
                       {stdinRead, stdoutWrite, stderrWrite},
                       desc.dir.empty() ? nullptr : desc.dir.c_str(), reportWrite.get()};
  // No signal is taken on this thread while the child borrows its memory: a handler of ours
  // must never run in the child. The child sets its own mask before its program starts.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  const pid_t child = startChild(plan);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return base::errorf("fork/exec %s: %s", *program, errnoText(forkErr));
  reportWrite.reset();
  int childErr = 0;
  ssize_t got = -1;
  do {
    got = ::read(reportRead.get(), &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    return base::errorf("fork/exec %s: %s", *program, errnoText(childErr));
  }
  try {
    return std::unique_ptr<Child>(std::make_unique<PosixChild>(io, child));
  } catch (const std::exception& e) {
    ::kill(child, SIGKILL);
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
    }
    return base::errorf("exec: %s", e.what());
  }
}

}  // namespace seam
}  // namespace platform
