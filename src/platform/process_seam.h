// What the process logic (process.cc) needs of the operating system, and nothing more: a pipe
// whose read end an event loop reads, spawning a child on the pipes' write ends, terminating it,
// learning on the loop that it ended, and its exit status. process_posix.cc and
// process_windows.cc implement it; everything else about a process is written once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "platform/process.h"

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace platform::seam {

#ifdef _WIN32
using PipeStream = boost::asio::windows::stream_handle;
#else
using PipeStream = boost::asio::posix::stream_descriptor;
#endif

// One output pipe: the read end on the loop, the write end kept for the child until start.
class Pipe {
 public:
  explicit Pipe(PipeStream readEnd) : readEnd_(std::move(readEnd)) {}
  virtual ~Pipe() = default;
  PipeStream& readEnd() { return readEnd_; }
  // Closes the parent's copy of the write end.
  virtual void closeWriteEnd() = 0;

 private:
  PipeStream readEnd_;
};

// The standard input pipe: the write end on the loop, the read end kept for the child until start.
class InputPipe {
 public:
  explicit InputPipe(PipeStream writeEnd) : writeEnd_(std::move(writeEnd)) {}
  virtual ~InputPipe() = default;
  PipeStream& writeEnd() { return writeEnd_; }
  // Closes the parent's copy of the read end.
  virtual void closeReadEnd() = 0;

 private:
  PipeStream writeEnd_;
};

base::Result<std::unique_ptr<InputPipe>> makeInputPipe(boost::asio::io_context& io);

// Bytes the pipe holds now, without waiting.
std::size_t available(PipeStream& readEnd);

base::Result<std::unique_ptr<Pipe>> makePipe(boost::asio::io_context& io);

// A started child. Every call but the constructor's runs on the loop thread.
class Child {
 public:
  virtual ~Child() = default;
  // Ends the child at once (POSIX: SIGKILL; Windows: TerminateProcess with exit code 1); does
  // nothing once it was collected.
  virtual void terminate() = 0;
  // Calls done on the loop once the child has ended (it is not collected yet).
  virtual void onExit(std::function<void()> done) = 0;
  // Collects the ended child (reaps it) and tells how it ended.
  virtual WaitOutcome collect() = 0;
};

// Checks what only this system cares about, resolves the program and starts it with standard
// input, output and error on the given pipes (the null device where there is none). The checks
// common to every system have been made before.
base::Result<std::unique_ptr<Child>> spawn(const ProcessSpec& desc, InputPipe* in, Pipe* out,
                                           Pipe* err, boost::asio::io_context& io);

bool hasNul(std::string_view s);

// Called first on the loop thread: signals for the program are never taken there (POSIX: all
// blocked; the thread that waits for them takes them).
void prepareLoopThread();

}  // namespace platform::seam
