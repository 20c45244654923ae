// What the process logic (process.cc) needs of the operating system, and nothing more: a pipe
// whose read end an event loop reads, spawning a child on the pipes' write ends, terminating it,
// learning on the loop that it ended, and its exit status. process_posix.cc and
// process_windows.cc implement it; everything else about a process is written once, against
// the System interface below, which tests give a fake child and fake pipes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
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

// Bytes the pipe holds now, without waiting.
std::size_t available(PipeStream& readEnd);

// Completion of a read or a write on the loop: an error (operation_aborted after cancelRead or
// close, another at the end of the stream) and the bytes moved.
using IoDone = std::function<void(const boost::system::error_code&, std::size_t)>;

// One output pipe: the read end on the loop, the write end kept for the child until start.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Closes the parent's copy of the write end.
  virtual void closeWriteEnd() = 0;
  // Some bytes, or the wait for them; done never runs inside this call.
  virtual void readSome(char* buf, std::size_t size, IoDone done) = 0;
  // A read still waiting ends with operation_aborted.
  virtual void cancelRead() = 0;
  // Bytes the pipe holds now, without waiting.
  virtual std::size_t available() = 0;
};

// The standard input pipe: the write end on the loop, the read end kept for the child until start.
class InputPipe {
 public:
  virtual ~InputPipe() = default;
  // Closes the parent's copy of the read end.
  virtual void closeReadEnd() = 0;
  // All of the bytes, then done; done never runs inside this call.
  virtual void writeAll(const char* data, std::size_t size, IoDone done) = 0;
  // Closes the write end; a write under way ends as aborted.
  virtual void close() = 0;
};

// The pipes of a real system, over asio's stream of the loop end.
class StreamPipe : public Pipe {
 public:
  explicit StreamPipe(PipeStream readEnd) : readEnd_(std::move(readEnd)) {}
  PipeStream& readEnd() { return readEnd_; }
  void readSome(char* buf, std::size_t size, IoDone done) override {
    readEnd_.async_read_some(boost::asio::buffer(buf, size), std::move(done));
  }
  void cancelRead() override { readEnd_.cancel(); }
  std::size_t available() override { return seam::available(readEnd_); }

 private:
  PipeStream readEnd_;
};

class StreamInputPipe : public InputPipe {
 public:
  explicit StreamInputPipe(PipeStream writeEnd) : writeEnd_(std::move(writeEnd)) {}
  PipeStream& writeEnd() { return writeEnd_; }
  void writeAll(const char* data, std::size_t size, IoDone done) override {
    boost::asio::async_write(writeEnd_, boost::asio::buffer(data, size), std::move(done));
  }
  void close() override {
    boost::system::error_code ignored;
    writeEnd_.close(ignored);
  }

 private:
  PipeStream writeEnd_;
};

base::Result<std::unique_ptr<InputPipe>> makeInputPipe(boost::asio::io_context& io);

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

// What process.cc is given of a system: this system's own (native) for every real process, a
// fake one in tests of the logic itself. The pipes are made on the thread that asks for them and
// the child spawned on the one that starts the process; what the pipes and the child are asked
// after that runs on the loop thread.
class System {
 public:
  virtual ~System() = default;
  virtual base::Result<std::unique_ptr<Pipe>> makePipe(boost::asio::io_context& io) = 0;
  virtual base::Result<std::unique_ptr<InputPipe>> makeInputPipe(boost::asio::io_context& io) = 0;
  virtual base::Result<std::unique_ptr<Child>> spawn(const ProcessSpec& desc, InputPipe* in,
                                                     Pipe* out, Pipe* err,
                                                     boost::asio::io_context& io) = 0;
  // How long reading goes on after the process ended or was first terminated.
  virtual std::chrono::milliseconds pipeGrace() const { return kPipeGrace; }
};

// This system's: the functions above.
System& native();

bool hasNul(std::string_view s);

// Called first on the loop thread: signals for the program are never taken there (POSIX: all
// blocked; the thread that waits for them takes them).
void prepareLoopThread();

}  // namespace platform::seam
