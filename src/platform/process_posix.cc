#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "platform/posix_util.h"
#include "platform/process.h"

extern char** environ;  // NOLINT: the process environment, declared by POSIX without a header

namespace platform {
namespace {

using posix::errnoText;
using posix::UniqueFd;
using Clock = std::chrono::steady_clock;

// The moment the process ended or was first terminated, told to the pipe readers. The event
// descriptor becomes readable then and stays readable, so a reader blocked in poll wakes up.
class EndSignal {
 public:
  static base::Result<std::shared_ptr<EndSignal>> make() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return base::errorf("eventfd: %s", errnoText(errno));
    return std::make_shared<EndSignal>(UniqueFd(fd));
  }
  explicit EndSignal(UniqueFd fd) : fd_(std::move(fd)) {}

  void mark() {
    {
      std::lock_guard lock(mu_);
      if (since_) return;
      since_ = Clock::now();
    }
    const std::uint64_t one = 1;
    ssize_t n = 0;
    do {
      n = ::write(fd_.get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  std::optional<Clock::time_point> since() {
    std::lock_guard lock(mu_);
    return since_;
  }

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::mutex mu_;
  std::optional<Clock::time_point> since_;
};

class PipeReader final : public Reader {
 public:
  PipeReader(UniqueFd fd, std::shared_ptr<EndSignal> end)
      : fd_(std::move(fd)), end_(std::move(end)) {}

  ReadResult read(char* buf, std::size_t size) override {
    if (ended_) return {0, true};
    for (;;) {
      const std::optional<Clock::time_point> since = end_->since();
      int timeoutMs = -1;
      if (since) {
        const auto left = *since + kPipeGrace - Clock::now();
        if (left <= Clock::duration::zero()) return drain(buf, size);
        timeoutMs = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {end_->fd(), POLLIN, 0}};
      // Once the end is known the event stays readable; then only the grace time counts.
      const nfds_t count = since ? 1 : 2;
      const int rc = ::poll(fds, count, timeoutMs);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return finish();
      }
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_.get(), buf, size);
      if (n > 0) return {static_cast<std::size_t>(n), false};
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return finish();
    }
  }

 private:
  // After the grace time: what the pipe held at that moment, then the end, without waiting.
  ReadResult drain(char* buf, std::size_t size) {
    if (!budget_) {
      int available = 0;
      if (::ioctl(fd_.get(), FIONREAD, &available) < 0) available = 0;
      budget_ = static_cast<std::size_t>(std::max(available, 0));
    }
    if (*budget_ == 0 || size == 0) return finish();
    const ssize_t n = ::read(fd_.get(), buf, std::min(size, *budget_));
    if (n <= 0) return finish();
    *budget_ -= static_cast<std::size_t>(n);
    return {static_cast<std::size_t>(n), false};
  }

  ReadResult finish() {
    ended_ = true;
    return {0, true};
  }

  UniqueFd fd_;
  std::shared_ptr<EndSignal> end_;
  bool ended_ = false;
  std::optional<std::size_t> budget_;
};

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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

base::Error contextError(const base::Context& ctx) {
  return base::Error(ctx.state() == base::Context::State::kDeadline ? "context deadline exceeded"
                                                                    : "context canceled");
}

// A pipe whose ends are above the standard descriptors, so the child's dup2 onto 1 and 2 never
// meets them there.
base::Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::errorf("pipe: %s", errnoText(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::errorf("pipe: %s", errnoText(errno));
    end = UniqueFd(moved);
  }
  const int flags = ::fcntl(ends[0].get(), F_GETFL);
  if (flags < 0 || ::fcntl(ends[0].get(), F_SETFL, flags | O_NONBLOCK) < 0) {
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

}  // namespace

struct Process::Impl {
  Impl(ProcessSpec s, base::Context c) : desc(std::move(s)), ctx(std::move(c)) {}

  base::Result<std::unique_ptr<Reader>> pipe(UniqueFd& writeEnd, const char* name);
  base::Status spawn();
  void reap();
  void watch();

  ProcessSpec desc;
  base::Context ctx;
  std::shared_ptr<EndSignal> end;
  UniqueFd stdoutWrite;  // the parent's copies of the write ends, closed once start has run
  UniqueFd stderrWrite;
  bool startCalled = false;
  pid_t pid = -1;
  // Cancelled when the child has been reaped or the process is dropped; it also ends with ctx.
  std::optional<base::Context> watchCtx;
  std::thread reaper;
  std::thread watcher;

  std::mutex mu;
  std::condition_variable cv;
  // Set once the child can be waited for. The child stays a zombie until the reaper collects
  // it, so a signal sent while this is false (under mu) always reaches our own child.
  bool exited = false;
  bool reaped = false;
  int status = 0;
  std::optional<base::Error> waitError;
};

base::Result<std::unique_ptr<Reader>> Process::Impl::pipe(UniqueFd& writeEnd, const char* name) {
  if (startCalled) return base::errorf("exec: %s pipe after process started", name);
  if (writeEnd.valid()) return base::errorf("exec: %s pipe already set", name);
  if (!end) {
    auto made = EndSignal::make();
    if (!made) return made.error();
    end = std::move(*made);
  }
  UniqueFd readEnd;
  if (auto st = makePipe(readEnd, writeEnd); !st) return st.error();
  return std::unique_ptr<Reader>(std::make_unique<PipeReader>(std::move(readEnd), end));
}

base::Status Process::Impl::spawn() {
  if (ctx.done()) return contextError(ctx);
  if (desc.argv.empty()) return base::Error("exec: no command");
  for (std::size_t i = 0; i < desc.argv.size(); ++i) {
    if (hasNul(desc.argv[i])) return base::errorf("exec: argument %d contains a NUL character", i);
  }
  if (hasNul(desc.dir)) return base::Error("exec: working directory contains a NUL character");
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

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return base::Error("exec: cannot prepare the process");
  posix_spawn_file_actions_t* fa = actions.get();
  int rc = ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = stdoutWrite.valid() ? ::posix_spawn_file_actions_adddup2(fa, stdoutWrite.get(), 1)
                             : ::posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = stderrWrite.valid() ? ::posix_spawn_file_actions_adddup2(fa, stderrWrite.get(), 2)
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
  pid = child;

  watchCtx = ctx.child();
  try {
    reaper = std::thread([this] { reap(); });
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return base::errorf("exec: %s", e.what());
  }
  try {
    watcher = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mu);
      if (!exited) ::kill(pid, SIGKILL);
    }
    reaper.join();
    pid = -1;
    return base::errorf("exec: %s", e.what());
  }
  return {};
}

void Process::Impl::reap() {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  {
    std::lock_guard lock(mu);
    exited = true;
  }
  int st = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid, &st, 0);
  } while (got < 0 && errno == EINTR);
  const int err = got < 0 ? errno : 0;
  {
    std::lock_guard lock(mu);
    reaped = true;
    status = st;
    if (got < 0) waitError = base::errorf("wait: %s", errnoText(err));
  }
  cv.notify_all();
  if (end) end->mark();
  watchCtx->cancel();
}

void Process::Impl::watch() {
  watchCtx->wait();
  // Woken by the child's end or by the destructor, both without ctx having ended: nothing to do.
  if (!ctx.done()) return;
  {
    std::lock_guard lock(mu);
    if (exited) return;
    ::kill(pid, SIGKILL);
  }
  if (end) end->mark();
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, desc.waitDelay, [&] { return exited; })) ::kill(pid, SIGKILL);
}

Process::Process(ProcessSpec desc, base::Context ctx)
    : impl_(std::make_unique<Impl>(std::move(desc), std::move(ctx))) {}

Process::~Process() {
  if (impl_->pid < 0) return;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->exited) ::kill(impl_->pid, SIGKILL);
  }
  impl_->watchCtx->cancel();
  impl_->watcher.join();
  impl_->reaper.join();
}

base::Result<std::unique_ptr<Reader>> Process::stdoutPipe() {
  return impl_->pipe(impl_->stdoutWrite, "stdout");
}

base::Result<std::unique_ptr<Reader>> Process::stderrPipe() {
  return impl_->pipe(impl_->stderrWrite, "stderr");
}

base::Status Process::start() {
  if (impl_->startCalled) return base::Error("exec: already started");
  impl_->startCalled = true;
  base::Status st = impl_->spawn();
  // The child holds its own copies now; without a child the readers must see the end.
  impl_->stdoutWrite.reset();
  impl_->stderrWrite.reset();
  return st;
}

WaitOutcome Process::wait() {
  WaitOutcome out;
  if (impl_->pid < 0) {
    out.kind = WaitOutcome::Kind::kError;
    out.error = base::Error("exec: not started");
    return out;
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->reaped; });
  if (impl_->waitError) {
    out.kind = WaitOutcome::Kind::kError;
    out.error = impl_->waitError;
  } else if (WIFEXITED(impl_->status)) {
    out.exitCode = static_cast<std::uint32_t>(WEXITSTATUS(impl_->status));
    out.kind = out.exitCode == 0 ? WaitOutcome::Kind::kSuccess : WaitOutcome::Kind::kExitCode;
  } else {
    out.kind = WaitOutcome::Kind::kNoStatus;
  }
  return out;
}

}  // namespace platform
