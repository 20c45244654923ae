// A child process: argv, working directory, environment additions, standard input from the null
// device or a pipe, standard output and standard error as two pipes; ended with exit code 1 (SIGKILL on
// POSIX, TerminateProcess on Windows) when its context ends, and once more after the wait delay.
//
// One event loop thread serves every process: it reads the pipes, learns of the ends of the
// children and runs the time limits and the grace. The blocking calls (Reader::read, wait) hand
// their work to it and wait; the asynchronous ones (readAsync, waitAsync) call back on it, so
// their callbacks must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace platform {

namespace seam {
class System;
}

struct ReadResult {
  std::size_t n = 0;     // bytes delivered into the buffer
  bool ended = false;    // end of the stream or an error; n bytes may come with it
};

// How long the readers of a process's pipes go on after the process itself has ended or been
// terminated. A process it started may hold the pipes open; reading still ends this long after.
inline constexpr std::chrono::milliseconds kPipeGrace{2000};

// The read end of an output pipe. read blocks until data, the end of the stream, or kPipeGrace
// after the process ended or was terminated: then what the pipe already holds is still
// delivered, and the stream ends even when the pipe stays open.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult read(char* buf, std::size_t size) = 0;
  // The same read on the process loop: done runs there once the read has a result, and buf
  // stays the caller's until then. A reader of its own kind reads right away.
  virtual void readAsync(char* buf, std::size_t size, std::function<void(ReadResult)> done) {
    done(read(buf, size));
  }
};

// The write end of the standard input pipe. Writes go out whole and in the order given; close ends
// the input once they are out. The pipe is closed by itself when the process ends or is
// terminated, and a write still waiting then fails.
class Writer {
 public:
  virtual ~Writer() = default;
  // done runs on the process loop: true when every byte is in the pipe, false when the pipe was
  // closed first (the child closed its end, the process ended, or close came before).
  virtual void writeAsync(std::string bytes, std::function<void(bool)> done) = 0;
  virtual void close() = 0;
};

struct ProcessSpec {
  std::vector<std::string> argv;  // program (unchanged, not trimmed) and arguments
  std::string dir;                // empty: the agent's own
  // Added to the agent's environment, later entries winning; empty: the agent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Names of variables the child does not receive, neither from the agent's environment nor from
  // the additions (on Windows compared ignoring case, as Windows compares them).
  std::vector<std::string> withheldEnv;
  // Windows only: the raw command line set by verbatimShell.
  std::optional<std::string> rawCommandLine;
  // After the cancel action, the process is terminated once more if waiting has not completed.
  std::chrono::milliseconds waitDelay{2000};
};

// How waiting for the process ended.
struct WaitOutcome {
  enum class Kind {
    kSuccess,    // exit code 0
    kExitCode,   // a non-zero exit code (Windows: the full 32-bit value)
    kNoStatus,   // ended without an exit status (POSIX: killed by a signal)
    kError,      // waiting itself failed
  };
  Kind kind = Kind::kSuccess;
  std::uint32_t exitCode = 0;
  std::optional<base::Error> error;  // kError only
};

class Process {
 public:
  // Bound to ctx: when ctx ends before the process has been waited for, the process is
  // terminated at once, and again after desc.waitDelay if waiting has not completed.
  Process(ProcessSpec desc, base::Context ctx);
  // The same on the given system, which outlives the process (tests give a fake one).
  Process(ProcessSpec desc, base::Context ctx, seam::System& system);
  // Kills the process if it still runs and waits until it has been reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Before start: the read ends of the standard output and standard error pipes.
  base::Result<std::unique_ptr<Reader>> stdoutPipe();
  base::Result<std::unique_ptr<Reader>> stderrPipe();
  // Before start: the write end of a pipe that becomes the standard input of the process.
  base::Result<std::unique_ptr<Writer>> stdinPipe();

  // Resolves the program (PATH of the agent's own environment) and starts it. Fails without
  // starting anything when ctx has already ended, the program cannot be resolved, the working
  // directory cannot be used, or an argument, the directory or an environment entry holds a NUL.
  // After a failed start the pipes are closed, so their readers see the end at once.
  base::Status start();

  // Waits for the end of the process; kError when it was never started.
  WaitOutcome wait();
  // The same on the process loop: done runs there (at once when the process never started).
  void waitAsync(std::function<void(WaitOutcome)> done);

  // Runs fn on the process loop.
  static void post(std::function<void()> fn);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
