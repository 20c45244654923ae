// A child process: argv, working directory, environment additions, standard input from the null
// device, standard output and standard error as two pipes; ended with exit code 1 (SIGKILL on
// POSIX, TerminateProcess on Windows) when its context ends, and once more after the wait delay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace platform {

struct ReadResult {
  std::size_t n = 0;     // bytes delivered into the buffer
  bool ended = false;    // end of the stream or an error; n bytes may come with it
};

// The read end of an output pipe.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult read(char* buf, std::size_t size) = 0;
};

struct ProcessSpec {
  std::vector<std::string> argv;  // program (unchanged, not trimmed) and arguments
  std::string dir;                // empty: the agent's own
  // Added to the agent's environment, later entries winning; empty: the agent's environment.
  std::vector<std::pair<std::string, std::string>> env;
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
  // terminated at once, and again after spec.waitDelay if waiting has not completed.
  Process(ProcessSpec spec, base::Context ctx);
  ~Process();  // reaps the child and joins every thread the process started
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Before start: the read ends of the standard output and standard error pipes.
  base::Result<std::unique_ptr<Reader>> stdoutPipe();
  base::Result<std::unique_ptr<Reader>> stderrPipe();

  // Resolves the program (PATH of the agent's own environment) and starts it.
  base::Status start();

  // Waits for the end of the process.
  WaitOutcome wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
