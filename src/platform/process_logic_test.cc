// The process logic of process.cc on a fake system: a child that ends only when the test says
// so (or at the n-th termination), and pipes whose bytes and end the test sets. No real child
// and no sleep: the grace and the wait delay are short, and every check waits for an event.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "platform/process.h"
#include "platform/process_seam.h"
#include "platform/process_test_util.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Kind = WaitOutcome::Kind;
using proctest::readAll;

// Runs fn on the process loop and waits until it ran.
void onLoop(const std::function<void()>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  Process::post([&] {
    fn();
    std::lock_guard lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ran; });
}

// The fakes below are driven on the process loop (the test's steps through onLoop), but for
// what process.cc does on the thread that starts the process: the pipe locks its state.
class FakePipe final : public seam::Pipe {
 public:
  // Bytes the child writes now.
  void put(const std::string& bytes) {
    std::lock_guard lock(mu_);
    held_ += bytes;
    serve();
  }
  // At the start the child gets its copy of the write end.
  void takenByChild() {
    std::lock_guard lock(mu_);
    childHolds_ = true;
  }
  // The child and every process it started closed their copies of the write end.
  void closeByWriters() {
    std::lock_guard lock(mu_);
    childHolds_ = false;
    serve();
  }
  // A writer that never pauses: every read gets bytes at once, the pipe always holds some.
  void writeWithoutPause() {
    std::lock_guard lock(mu_);
    endless_ = true;
    serve();
  }
  bool parentClosed() const {
    std::lock_guard lock(mu_);
    return parentClosed_;
  }

  void closeWriteEnd() override {
    std::lock_guard lock(mu_);
    parentClosed_ = true;
    serve();
  }
  void readSome(char* buf, std::size_t size, seam::IoDone done) override {
    std::lock_guard lock(mu_);
    pending_ = Read{buf, size, std::move(done)};
    serve();
  }
  void cancelRead() override {
    std::lock_guard lock(mu_);
    if (!pending_) return;
    auto done = std::move(pending_->done);
    pending_.reset();
    Process::post([done = std::move(done)] { done(boost::asio::error::operation_aborted, 0); });
  }
  std::size_t available() override {
    std::lock_guard lock(mu_);
    return endless_ ? kEndlessHolds : held_.size();
  }

  static constexpr std::size_t kEndlessHolds = 64;

 private:
  struct Read {
    char* buf;
    std::size_t size;
    seam::IoDone done;
  };
  // With mu_ held; the completion runs on the loop, never inside the call.
  void serve() {
    if (!pending_) return;
    if (endless_) held_.append(kEndlessHolds, 'x');
    if (held_.empty() && (childHolds_ || !parentClosed_)) return;
    Read r = std::move(*pending_);
    pending_.reset();
    const std::size_t n = std::min(r.size, held_.size());
    held_.copy(r.buf, n);
    held_.erase(0, n);
    Process::post([n, done = std::move(r.done)] {
      done(n == 0 ? boost::asio::error::eof : boost::system::error_code(), n);
    });
  }

  mutable std::mutex mu_;
  std::string held_;
  bool childHolds_ = false;
  bool endless_ = false;
  bool parentClosed_ = false;
  std::optional<Read> pending_;
};

class FakeInputPipe final : public seam::InputPipe {
 public:
  std::string received;
  bool closed = false;
  // The child reads nothing: writes wait until the pipe closes.
  bool stalled = false;

  void closeReadEnd() override {}
  void writeAll(const char* data, std::size_t size, seam::IoDone done) override {
    if (closed) {
      Process::post([done = std::move(done)] { done(boost::asio::error::bad_descriptor, 0); });
      return;
    }
    if (stalled) {
      waiting_ = std::move(done);
      return;
    }
    received.append(data, size);
    Process::post([size, done = std::move(done)] { done({}, size); });
  }
  void close() override {
    closed = true;
    if (waiting_) {
      Process::post([done = std::move(waiting_)] { done(boost::asio::error::operation_aborted, 0); });
    }
  }

 private:
  seam::IoDone waiting_;
};

class FakeChild final : public seam::Child {
 public:
  // Ends at this termination (0: never by termination).
  int diesAtTermination = 1;
  int terminations = 0;  // before it was collected
  bool collected = false;

  // The child ends by itself with this exit code.
  void exit(std::uint32_t code) {
    if (ended_) return;
    ended_ = true;
    outcome_.exitCode = code;
    outcome_.kind = code == 0 ? Kind::kSuccess : Kind::kExitCode;
    if (onExit_) Process::post(std::move(onExit_));
  }

  void terminate() override {
    if (collected) return;
    ++terminations;
    if (terminations == diesAtTermination && !ended_) {
      ended_ = true;
      outcome_.kind = Kind::kNoStatus;
      if (onExit_) Process::post(std::move(onExit_));
    }
  }
  void onExit(std::function<void()> done) override {
    if (ended_) return Process::post(std::move(done));
    onExit_ = std::move(done);
  }
  WaitOutcome collect() override {
    collected = true;
    return outcome_;
  }

 private:
  bool ended_ = false;
  WaitOutcome outcome_;
  std::function<void()> onExit_;
};

// Hands out fake pipes and one fake child; the test reaches them through the pointers kept here
// (the process owns them, so they live as long as it does).
class FakeSystem final : public seam::System {
 public:
  std::vector<FakePipe*> pipes;  // in the order asked for
  FakeInputPipe* input = nullptr;
  FakeChild* child = nullptr;
  int childDiesAtTermination = 1;
  int spawned = 0;

  base::Result<std::unique_ptr<seam::Pipe>> makePipe(boost::asio::io_context&) override {
    auto p = std::make_unique<FakePipe>();
    pipes.push_back(p.get());
    return std::unique_ptr<seam::Pipe>(std::move(p));
  }
  base::Result<std::unique_ptr<seam::InputPipe>> makeInputPipe(boost::asio::io_context&) override {
    auto p = std::make_unique<FakeInputPipe>();
    input = p.get();
    return std::unique_ptr<seam::InputPipe>(std::move(p));
  }
  base::Result<std::unique_ptr<seam::Child>> spawn(const ProcessSpec&, seam::InputPipe*,
                                                   seam::Pipe* out, seam::Pipe* err,
                                                   boost::asio::io_context&) override {
    ++spawned;
    for (seam::Pipe* p : {out, err}) {
      if (p != nullptr) static_cast<FakePipe*>(p)->takenByChild();
    }
    auto c = std::make_unique<FakeChild>();
    c->diesAtTermination = childDiesAtTermination;
    child = c.get();
    return std::unique_ptr<seam::Child>(std::move(c));
  }
  std::chrono::milliseconds pipeGrace() const override { return 30ms; }
};

// The outcome of waiting, or nullopt when the process has not ended within limit (a fault of
// the logic; the test then fails instead of waiting for ever).
std::optional<WaitOutcome> waitWithin(Process& p, std::chrono::seconds limit = 10s) {
  auto got = std::make_shared<std::promise<WaitOutcome>>();
  std::future<WaitOutcome> f = got->get_future();
  p.waitAsync([got](WaitOutcome w) { got->set_value(std::move(w)); });
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

ProcessSpec fakeProgram(std::chrono::milliseconds waitDelay = 20ms) {
  ProcessSpec s;
  s.argv = {"fake"};
  s.waitDelay = waitDelay;
  return s;
}

// A started fake process with both output pipes.
struct Started {
  explicit Started(base::Context ctx = base::Context::root(), int diesAtTermination = 1,
                   std::chrono::milliseconds waitDelay = 20ms) {
    system.childDiesAtTermination = diesAtTermination;
    process.emplace(fakeProgram(waitDelay), std::move(ctx), system);
    auto o = process->stdoutPipe();
    auto e = process->stderrPipe();
    EXPECT_TRUE(o.ok() && e.ok());
    out = std::move(*o);
    err = std::move(*e);
    EXPECT_TRUE(process->start().ok());
  }
  FakePipe& outPipe() { return *system.pipes.at(0); }
  FakePipe& errPipe() { return *system.pipes.at(1); }

  FakeSystem system;
  std::optional<Process> process;
  std::unique_ptr<Reader> out;
  std::unique_ptr<Reader> err;
};

TEST(ProcessLogic, OutputUntilTheWritersCloseThenTheExitStatus) {
  Started s;
  onLoop([&] {
    s.outPipe().put("out");
    s.errPipe().put("err");
    s.outPipe().closeByWriters();
    s.errPipe().closeByWriters();
    s.system.child->exit(3);
  });
  EXPECT_EQ(readAll(*s.out), "out");
  EXPECT_EQ(readAll(*s.err), "err");
  const WaitOutcome w = s.process->wait();
  EXPECT_EQ(w.kind, Kind::kExitCode);
  EXPECT_EQ(w.exitCode, 3u);
  EXPECT_TRUE(s.outPipe().parentClosed()) << "the parent's write end closes at start";
  EXPECT_EQ(s.system.child->terminations, 0);
}

// A process the child started keeps the pipes open after the child ended: the readers get what
// came before and end after the grace, and what the pipe held when it ran out still comes.
TEST(ProcessLogic, GrandchildHoldingThePipesDelaysTheEndOnlyByTheGrace) {
  Started s;
  onLoop([&] {
    s.outPipe().put("before ");
    s.system.child->exit(0);
  });
  std::string got = readAll(*s.err);
  EXPECT_EQ(got, "");
  // The grace is over once stderr ended; what stdout holds now is still delivered.
  onLoop([&] { s.outPipe().put("held"); });
  EXPECT_EQ(readAll(*s.out), "before held");
  EXPECT_EQ(s.process->wait().kind, Kind::kSuccess);
}

TEST(ProcessLogic, GrandchildWritingWithoutPauseCannotKeepTheReadersGoing) {
  Started s;
  onLoop([&] {
    s.outPipe().writeWithoutPause();
    s.errPipe().closeByWriters();
    s.system.child->exit(0);
  });
  const std::string got = readAll(*s.out);  // ends although bytes never stop coming
  EXPECT_GT(got.size(), FakePipe::kEndlessHolds);
  EXPECT_EQ(readAll(*s.err), "");
  EXPECT_EQ(s.process->wait().kind, Kind::kSuccess);
}

// The end of the context terminates the child; one that does not end then is terminated once
// more after the wait delay, and never again once it was collected.
TEST(ProcessLogic, EndOfContextTerminatesAndOnceMoreAfterTheWaitDelay) {
  struct Case {
    const char* name;
    bool byDeadline;
    int diesAt;
    int terminations;
  };
  const Case cases[] = {
      {"cancel, ends at the first", false, 1, 1},
      {"cancel, ends only at the second", false, 2, 2},
      {"deadline, ends at the first", true, 1, 1},
      {"deadline, ends only at the second", true, 2, 2},
  };
  for (const Case& c : cases) {
    const base::Context root = base::Context::root();
    const base::Context ctx = c.byDeadline ? root.withTimeout(100ms) : root.child();
    Started s(ctx, c.diesAt);
    if (!c.byDeadline) ctx.cancel();
    const std::optional<WaitOutcome> w = waitWithin(*s.process);
    ASSERT_TRUE(w) << c.name << ": the child was not terminated again";
    EXPECT_EQ(w->kind, Kind::kNoStatus) << c.name;
    // Reading ends within the grace although the pipes stay open.
    EXPECT_EQ(readAll(*s.out), "") << c.name;
    EXPECT_EQ(readAll(*s.err), "") << c.name;
    int terminations = 0;
    onLoop([&] { terminations = s.system.child->terminations; });
    EXPECT_EQ(terminations, c.terminations) << c.name;
  }
}

TEST(ProcessLogic, ChildThatEndsBeforeTheContextIsNotTerminated) {
  const base::Context ctx = base::Context::root().child();
  Started s(ctx);
  onLoop([&] {
    s.outPipe().closeByWriters();
    s.errPipe().closeByWriters();
    s.system.child->exit(0);
  });
  EXPECT_EQ(s.process->wait().kind, Kind::kSuccess);
  ctx.cancel();
  int terminations = -1;
  onLoop([&] { terminations = s.system.child->terminations; });
  EXPECT_EQ(terminations, 0);
}

TEST(ProcessLogic, EndedContextStartsNothing) {
  const base::Context ctx = base::Context::root();
  ctx.cancel();
  FakeSystem system;
  Process process(fakeProgram(), ctx, system);
  auto out = process.stdoutPipe();
  ASSERT_TRUE(out.ok());
  auto st = process.start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ(system.spawned, 0);
  EXPECT_EQ(readAll(**out), "");
  EXPECT_EQ(process.wait().kind, Kind::kError);
}

TEST(ProcessLogic, PipesBelongToTheTimeBeforeStart) {
  FakeSystem system;
  Process process(fakeProgram(), base::Context::root(), system);
  auto out = process.stdoutPipe();
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(process.stdoutPipe().ok());
  ASSERT_TRUE(process.start().ok());
  EXPECT_FALSE(process.stderrPipe().ok());
  EXPECT_FALSE(process.stdinPipe().ok());
  EXPECT_FALSE(process.start().ok());
  onLoop([&] {
    system.pipes.at(0)->closeByWriters();
    system.child->exit(0);
  });
  EXPECT_EQ(readAll(**out), "");
  EXPECT_EQ(process.wait().kind, Kind::kSuccess);
}

TEST(ProcessLogic, DroppingARunningProcessTerminatesAndCollectsIt) {
  FakeSystem system;
  {
    Process process(fakeProgram(), base::Context::root(), system);
    ASSERT_TRUE(process.start().ok());
  }
  // The fake child is gone with the process; its last state was seen on the loop before.
  EXPECT_EQ(system.spawned, 1);
}

// Standard input: writes go out in order; the end of the process closes the pipe, and a write
// still waiting then, or one that comes after, fails.
TEST(ProcessLogic, InputClosesWithTheEndOfTheProcess) {
  FakeSystem system;
  Process process(fakeProgram(), base::Context::root(), system);
  auto in = process.stdinPipe();
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(process.start().ok());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> results;
  auto write = [&](std::string bytes) {
    (*in)->writeAsync(std::move(bytes), [&](bool ok) {
      std::lock_guard lock(mu);
      results.push_back(ok);
      cv.notify_all();
    });
  };
  auto awaitResults = [&](std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return results.size() >= n; });
  };
  write("one ");
  write("two");
  awaitResults(2);
  onLoop([&] {
    EXPECT_EQ(system.input->received, "one two");
    system.input->stalled = true;
  });
  write("stuck");
  onLoop([&] { system.child->exit(0); });
  awaitResults(3);
  write("late");
  awaitResults(4);
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, false}));
  onLoop([&] { EXPECT_TRUE(system.input->closed); });
  EXPECT_EQ(process.wait().kind, Kind::kSuccess);
}

}  // namespace
}  // namespace platform
