#include "agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#ifndef TOVA_AGENT_PATH
#error "TOVA_AGENT_PATH must name the agent binary"
#endif

namespace itest {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string resolveProgram(const std::filesystem::path& program) {
  if (program.string().find('/') != std::string::npos) return program.string();
  for (const char* dir : {"/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error("program not found: " + program.string());
}

// Runs in the child between fork and exec: only async-signal-safe calls. False on failure.
bool prepareChild(pid_t parent, const char* workDir, int in, int out, int err, int ptySlave,
                  int& errorPipe) {
  // A test binary that is killed (a ctest time-out) takes its children along.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || ::getppid() != parent) return false;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
  if (ptySlave >= 0) {
    if (::setsid() < 0 || ::ioctl(ptySlave, TIOCSCTTY, 0) < 0) return false;
  } else if (::setpgid(0, 0) < 0) {
    return false;
  }
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) return false;
  if (errorPipe != 3) {
    if (::dup2(errorPipe, 3) < 0) return false;
    errorPipe = 3;
  }
  ::fcntl(errorPipe, F_SETFD, FD_CLOEXEC);
  ::close_range(4, ~0U, 0);
  return workDir[0] == '\0' || ::chdir(workDir) == 0;
}

[[noreturn]] void execChild(pid_t parent, const char* path, char* const* argv, char* const* envp,
                            const char* workDir, int in, int out, int err, int ptySlave,
                            int errorPipe) {
  if (prepareChild(parent, workDir, in, out, err, ptySlave, errorPipe)) {
    ::execve(path, argv, envp);
  }
  int e = errno;
  ssize_t ignored = ::write(errorPipe, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::filesystem::path agentPath() {
  return TOVA_AGENT_PATH;
}

bool bannerComplete(const std::vector<std::string>& lines) {
  const auto last = std::find(lines.begin(), lines.end(),
                              "  Fenster schließen oder Strg-C beendet die Sitzung sofort.");
  return last != lines.end() && std::find(last, lines.end(), kRule) != lines.end();
}

ChildProcess::ChildProcess(const std::filesystem::path& program, ProcessOptions options)
    : program_(resolveProgram(program)), pty_(options.pty) {
  std::vector<std::string> argStore{program_};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string workDir = options.workDir.string();

  // Child-side ends, closed in the parent after the fork.
  int childIn = -1, childOut = -1, childErr = -1, ptySlave = -1;
  int outRead = -1, errRead = -1;
  int errorPipe[2] = {-1, -1};
  int wake[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&childIn, &childOut, &childErr, &ptySlave, &outRead, &errRead, &stdinFd_,
                    &errorPipe[0], &errorPipe[1], &wake[0], &wake[1]}) {
      closeFd(*fd);
    }
  };
  try {
    if (::pipe2(errorPipe, O_CLOEXEC) < 0 || ::pipe2(wake, O_CLOEXEC) < 0) throwErrno("pipe2");
    if (pty_) {
      stdinFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (stdinFd_ < 0) throwErrno("posix_openpt");
      char name[128];
      if (::grantpt(stdinFd_) < 0 || ::unlockpt(stdinFd_) < 0 ||
          ::ptsname_r(stdinFd_, name, sizeof name) != 0) {
        throwErrno("pseudo-terminal setup");
      }
      ptySlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (ptySlave < 0) throwErrno(std::string("open ") + name);
      // No echo of what the test types and no output processing: the test reads exactly what
      // the child wrote. Line input (canonical mode) and signal keys stay as in a terminal.
      termios tio{};
      if (::tcgetattr(ptySlave, &tio) < 0) throwErrno("tcgetattr");
      tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
      tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      if (::tcsetattr(ptySlave, TCSANOW, &tio) < 0) throwErrno("tcsetattr");
      winsize ws{};
      ws.ws_row = 40;
      ws.ws_col = 120;
      ::ioctl(ptySlave, TIOCSWINSZ, &ws);
      childIn = ::dup(ptySlave);
      childOut = ::dup(ptySlave);
      childErr = ::dup(ptySlave);
      if (childIn < 0 || childOut < 0 || childErr < 0) throwErrno("dup");
    } else {
      int in[2], out[2], err[2];
      if (::pipe2(in, O_CLOEXEC) < 0) throwErrno("pipe2");
      childIn = in[0];
      stdinFd_ = in[1];
      if (::pipe2(out, O_CLOEXEC) < 0) throwErrno("pipe2");
      outRead = out[0];
      childOut = out[1];
      if (::pipe2(err, O_CLOEXEC) < 0) throwErrno("pipe2");
      errRead = err[0];
      childErr = err[1];
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throwErrno("fork");
    if (pid_ == 0) {
      execChild(parent, program_.c_str(), argv.data(), envp.data(), workDir.c_str(), childIn,
                childOut, childErr, ptySlave, errorPipe[1]);
    }
    for (int* fd : {&childIn, &childOut, &childErr, &ptySlave, &errorPipe[1]}) closeFd(*fd);
    int childErrno = 0;
    ssize_t n;
    do {
      n = ::read(errorPipe[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    closeFd(errorPipe[0]);
    if (n > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      errno = childErrno;
      throwErrno("starting " + program_);
    }
  } catch (...) {
    cleanup();
    throw;
  }
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  if (pty_) {
    readers_.emplace_back([this, fd = stdinFd_] { readLoop(fd, Stream::err); });
  } else {
    readers_.emplace_back([this, outRead] { readLoop(outRead, Stream::out); });
    readers_.emplace_back([this, errRead] { readLoop(errRead, Stream::err); });
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    // The whole group, so that grandchildren holding our pipes go too.
    ::kill(-pid_, SIGKILL);
    if (!exitCode_) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  joinReaders(Duration(0));
  closeFd(stdinFd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

void ChildProcess::readLoop(int fd, Stream stream) {
  char buf[65536];
  // After the wake, output still waiting in the pipe is taken before the loop ends (this thread
  // may have had no time before the wake, or a grandchild keeps the pipe open): what is there at
  // that moment, at most about a full pipe of it.
  bool woken = false;
  std::size_t drainLeft = 0;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int r = ::poll(fds, woken ? 1 : 2, woken ? 0 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // an error, or once woken nothing more waiting
    if (!woken && (fds[1].revents & POLLIN) != 0) {
      woken = true;
      drainLeft = std::size_t{1} << 20;
      continue;
    }
    if (woken && drainLeft == 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of pipe; EIO on a pty master once the terminal is gone
    if (woken) drainLeft -= std::min(drainLeft, static_cast<std::size_t>(n));
    std::lock_guard lock(mu_);
    Output& o = stream == Stream::out ? out_ : err_;
    if (o.discard) continue;
    o.data.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  // A pty master is also the child's input and is closed by the destructor.
  if (!(pty_ && fd == stdinFd_)) ::close(fd);
  std::lock_guard lock(mu_);
  (stream == Stream::out ? out_ : err_).closed = true;
  cv_.notify_all();
}

void ChildProcess::joinReaders(Duration timeout) {
  if (readers_.empty()) return;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return err_.closed && (pty_ || out_.closed); });
  }
  char one = 1;
  ssize_t ignored = ::write(wakeWrite_, &one, 1);
  (void)ignored;
  for (std::thread& t : readers_) t.join();
  readers_.clear();
}

void ChildProcess::writeStdin(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stdinFd_ < 0) throw std::runtime_error("stdin of " + program_ + " is closed");
    ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("writing stdin of " + program_);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChildProcess::closeStdin() {
  if (pty_) {
    writeStdin("\x04");
    return;
  }
  closeFd(stdinFd_);
}

template <class Pred>
std::optional<std::string> ChildProcess::waitFor(Pred matches, Duration timeout, Stream stream) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  Output& o = stream == Stream::out ? out_ : err_;
  for (;;) {
    std::size_t pos = o.cursor;
    while (pos < o.data.size()) {
      std::size_t nl = o.data.find('\n', pos);
      std::size_t end = nl == std::string::npos ? o.data.size() : nl;
      std::string line = o.data.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (matches(line)) {
        o.cursor = nl == std::string::npos ? o.data.size() : nl + 1;
        return line;
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    if (o.closed) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::waitForLine(std::string_view needle, Duration timeout,
                                                     Stream stream) {
  return waitFor([&](const std::string& line) { return line.find(needle) != std::string::npos; },
                 timeout, stream);
}

std::optional<std::string> ChildProcess::waitForMatch(const std::regex& re, Duration timeout,
                                                      Stream stream) {
  return waitFor([&](const std::string& line) { return std::regex_search(line, re); }, timeout,
                 stream);
}

std::optional<std::string> ChildProcess::waitForLineWhere(
    const std::function<bool(const std::string&)>& test, Duration timeout, Stream stream) {
  return waitFor(test, timeout, stream);
}

void ChildProcess::discard(Stream stream) {
  std::lock_guard lock(mu_);
  (stream == Stream::out ? out_ : err_).discard = true;
}

std::string ChildProcess::text(Stream stream) const {
  std::lock_guard lock(mu_);
  return (stream == Stream::out ? out_ : err_).data;
}

std::vector<std::string> ChildProcess::lines(Stream stream) const {
  std::string all = text(stream);
  std::vector<std::string> result;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    result.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return result;
}

void ChildProcess::sendSignal(int sig) {
  if (pid_ > 0 && !exitCode_ && ::kill(pid_, sig) < 0) throwErrno("kill");
}

bool ChildProcess::reap(bool block) {
  if (exitCode_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return true;
}

bool ChildProcess::exited() {
  return reap(false);
}

std::optional<int> ChildProcess::waitExit(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  joinReaders(std::chrono::seconds(1));
  return exitCode_;
}

std::string ChildProcess::describe() const {
  std::string d = program_ + " (pid " + std::to_string(pid_) + ", ";
  d += exitCode_ ? "exit " + std::to_string(*exitCode_) : std::string("running");
  d += ")\n--- stdout ---\n" + text(Stream::out) + "\n--- " + (pty_ ? "terminal" : "stderr") +
       " ---\n" + text(Stream::err) + "\n---";
  return d;
}

}  // namespace itest
