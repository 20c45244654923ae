// A child process for integration tests: the agent binary, or a tool such as mosquitto_sub.
// It runs with a clean environment (only the variables given), its standard input is a pipe,
// and standard output and standard error are read into text by background threads.
// Optionally it runs as the session leader of a new pseudo-terminal, which is then its
// controlling terminal and all three standard handles, like a terminal window of its own.
// Failures to start throw std::runtime_error. The destructor kills the process group with
// SIGKILL, reaps the child and joins the reader threads. The child also gets SIGKILL when the
// thread that started it ends (PR_SET_PDEATHSIG), so a test binary killed by a time-out leaves
// no broker behind: start children from the test's own thread, not from a short-lived one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace itest {

using Duration = std::chrono::milliseconds;

// Path of the agent binary as built by CMake (TOVA_AGENT_PATH).
std::filesystem::path agentPath();

// The line that frames the agent's preamble and its session banner. Inline, so that it is made
// before the constants of a test file that use it.
inline const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 60; ++i) r += "\u2500";
  return r;
}();
// True when lines, the agent's console lines without their time stamps, hold the whole session
// banner up to its closing rule.
bool bannerComplete(const std::vector<std::string>& lines);

struct ProcessOptions {
  std::vector<std::string> args = {};           // argv[1...]
  std::map<std::string, std::string> env = {};  // the whole environment of the child
  std::filesystem::path workDir = {};           // empty: the test's working directory
  bool pty = false;                             // session leader of a new pseudo-terminal
};

enum class Stream {
  out,  // standard output (unused in pty mode)
  err,  // standard error, or in pty mode everything written to the terminal
};

class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, ProcessOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to standard input (in pty mode: types on the terminal, where "\x03" is Ctrl-C and
  // interrupts the child). Throws when the pipe is gone.
  void writeStdin(std::string_view bytes);
  // Ends standard input (in pty mode: sends the terminal's end-of-file character at a line start).
  void closeStdin();

  // Waits for the next line of the stream, after the last line found by an earlier wait on
  // that stream, that contains needle (or matches re). An unterminated last line counts too, so
  // a prompt that waits for input can be found. Returns the line without its line end, or
  // nullopt when the time ran out (or the stream ended without such a line).
  std::optional<std::string> waitForLine(std::string_view needle, Duration timeout,
                                         Stream stream = Stream::err);
  std::optional<std::string> waitForMatch(const std::regex& re, Duration timeout,
                                          Stream stream = Stream::err);
  // The same with a test of the line; std::regex is far too slow for lines of megabytes.
  std::optional<std::string> waitForLineWhere(const std::function<bool(const std::string&)>& test,
                                              Duration timeout, Stream stream = Stream::err);

  // From now on what the stream delivers is read and dropped, as by a console that shows it and
  // keeps nothing: a bench that has the child write megabytes does not time the growth of a
  // copy of them. What was read before stays, and waits search only that.
  void discard(Stream stream = Stream::err);

  // Everything read from the stream so far, as written.
  std::string text(Stream stream = Stream::err) const;
  // The lines read so far; an unterminated last line is included.
  std::vector<std::string> lines(Stream stream = Stream::err) const;

  // Sends sig to the child itself (not to its group).
  void sendSignal(int sig);

  // Waits for the child to end and returns its exit code, or -N when signal N ended it;
  // nullopt when the time ran out. Once ended, the same code is returned again at once.
  // Output still in the pipes is collected before this returns (for at most a second more, in
  // case a grandchild holds a pipe open).
  std::optional<int> waitExit(Duration timeout);
  bool exited();

  // A description of the child for failure messages: program, exit state, both streams.
  std::string describe() const;

 private:
  struct Output {
    std::string data;
    std::size_t cursor = 0;  // search start for waitForLine
    bool closed = false;
    bool discard = false;  // what is read is dropped
  };

  template <class Pred>
  std::optional<std::string> waitFor(Pred matches, Duration timeout, Stream stream);
  void readLoop(int fd, Stream stream);
  bool reap(bool block);
  void joinReaders(Duration timeout);

  std::string program_;
  bool pty_ = false;
  pid_t pid_ = -1;
  int stdinFd_ = -1;  // pipe or pty master (the master is also read)
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::optional<int> exitCode_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Output out_, err_;
  std::vector<std::thread> readers_;
};

}  // namespace itest
