// The POSIX side of a process: the program search, the environment, posix_spawn, and the exit
// of the child seen on the loop through a pidfd (a waiting thread where the kernel has none).
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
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

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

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
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return base::Error("exec: cannot prepare the process");
  posix_spawn_file_actions_t* fa = actions.get();
  const int stdinRead = in != nullptr ? static_cast<PosixInputPipe*>(in)->readFd() : -1;
  int rc = stdinRead >= 0 ? ::posix_spawn_file_actions_adddup2(fa, stdinRead, 0)
                          : ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = stdoutWrite >= 0 ? ::posix_spawn_file_actions_adddup2(fa, stdoutWrite, 1)
                          : ::posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = stderrWrite >= 0 ? ::posix_spawn_file_actions_adddup2(fa, stderrWrite, 2)
                          : ::posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && !desc.dir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(fa, desc.dir.c_str());
  }
  // The agent's own descriptors (sockets of libraries among them) never reach the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  // The child starts with no blocked signals (the agent blocks its session signals) and with
  // the default action for a broken pipe even when the agent ignores it.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return base::errorf("exec: cannot prepare the process: %s", errnoText(rc));

  std::vector<std::string> args = desc.argv;
  std::vector<char*> argvPtrs = pointers(args);
  std::vector<char*> envPtrs = pointers(*env);
  pid_t child = -1;
  rc = ::posix_spawn(&child, program->c_str(), fa, attr.get(), argvPtrs.data(), envPtrs.data());
  if (rc != 0) return base::errorf("fork/exec %s: %s", *program, errnoText(rc));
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
