// The process logic of every system, on one event loop: start, waiting, the cancel when the
// context ends and the second one after the wait delay, and the bounded end of reading when a
// process the child started holds the pipes. The system itself is behind process_seam.h.
#include "platform/process.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/process_seam.h"

namespace platform {
namespace asio = boost::asio;

namespace {

// The loop of every process and its one thread, which the end of the program joins.
class Loop {
 public:
  Loop()
      : work_(asio::make_work_guard(io_)), thread_([this] {
          seam::prepareLoopThread();
          io_.run();
        }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

Loop& loop() {
  static Loop l;
  return l;
}

base::Error contextError(const base::Context& ctx) {
  return base::Error(ctx.state() == base::Context::State::kDeadline ? "context deadline exceeded"
                                                                    : "context canceled");
}

// A result handed from the loop to a thread that waits for it.
template <class T>
class Handoff {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  T get() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace

namespace seam {
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

namespace {
class NativeSystem final : public System {
 public:
  base::Result<std::unique_ptr<Pipe>> makePipe(asio::io_context& io) override {
    return seam::makePipe(io);
  }
  base::Result<std::unique_ptr<InputPipe>> makeInputPipe(asio::io_context& io) override {
    return seam::makeInputPipe(io);
  }
  base::Result<std::unique_ptr<Child>> spawn(const ProcessSpec& desc, InputPipe* in, Pipe* out,
                                             Pipe* err, asio::io_context& io) override {
    return seam::spawn(desc, in, out, err, io);
  }
};
}  // namespace

System& native() {
  static NativeSystem system;
  return system;
}
}  // namespace seam

using ReadDone = std::function<void(ReadResult)>;

// One output pipe; its reading state belongs to the loop thread.
struct PipeState {
  std::unique_ptr<seam::Pipe> pipe;
  bool ended = false;
  // After the grace: the bytes the pipe held at its first read since, still to be delivered.
  std::optional<std::size_t> budget;
};

// The standard input pipe; its writing state belongs to the loop thread.
struct InputState {
  std::unique_ptr<seam::InputPipe> pipe;
  std::deque<std::pair<std::string, std::function<void(bool)>>> queue;  // front: being written
  bool writing = false;
  bool closeWanted = false;
  bool closed = false;
};

struct Process::Impl : std::enable_shared_from_this<Impl> {
  Impl(ProcessSpec s, base::Context c, seam::System& sys)
      : system(sys),
        desc(std::move(s)),
        ctx(std::move(c)),
        graceTimer(loop().io()),
        delayTimer(loop().io()),
        deadlineTimer(loop().io()) {}

  base::Result<std::unique_ptr<Reader>> pipe(std::unique_ptr<PipeState>& slot, const char* name);
  base::Status spawn();

  // On the loop thread from here on.
  void read(PipeState& p, char* buf, std::size_t size, ReadDone done);
  void drain(PipeState& p, char* buf, std::size_t size, ReadDone done);
  void finish(PipeState& p, const ReadDone& done);
  void watch();
  void cancelled();
  void exited();
  // The process ended or was first terminated: reading ends kPipeGrace later.
  void markEnd();
  // Lets go of the grace timer once nothing needs it any more.
  void release();
  // Writes what the input queue holds, one piece after the other; closes when asked to.
  void writeInput();
  void closeInput();

  seam::System& system;
  ProcessSpec desc;
  base::Context ctx;
  std::unique_ptr<PipeState> out;
  std::unique_ptr<PipeState> err;
  std::unique_ptr<InputState> in;
  bool startCalled = false;
  bool started = false;  // written before the loop sees the child

  std::unique_ptr<seam::Child> child;
  bool collected = false;
  bool cancelSeen = false;
  bool endMarked = false;
  bool graceOver = false;
  WaitOutcome outcome;
  std::vector<std::function<void(WaitOutcome)>> waiters;
  asio::steady_timer graceTimer;
  asio::steady_timer delayTimer;
  asio::steady_timer deadlineTimer;

  class PipeReader;
  class InputWriter;

  // For the threads that wait for the end.
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  WaitOutcome result;
};

class Process::Impl::PipeReader final : public Reader {
 public:
  PipeReader(std::shared_ptr<Impl> impl, PipeState& pipe) : impl_(std::move(impl)), pipe_(pipe) {}

  ReadResult read(char* buf, std::size_t size) override {
    auto got = std::make_shared<Handoff<ReadResult>>();
    readAsync(buf, size, [got](ReadResult r) { got->set(r); });
    return got->get();
  }

  void readAsync(char* buf, std::size_t size, ReadDone done) override {
    asio::post(loop().io(),
               [impl = impl_, &pipe = pipe_, buf, size, done = std::move(done)]() mutable {
                 impl->read(pipe, buf, size, std::move(done));
               });
  }

 private:
  std::shared_ptr<Impl> impl_;
  PipeState& pipe_;
};

class Process::Impl::InputWriter final : public Writer {
 public:
  explicit InputWriter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~InputWriter() override { close(); }

  void writeAsync(std::string bytes, std::function<void(bool)> done) override {
    asio::post(loop().io(), [impl = impl_, bytes = std::move(bytes), done = std::move(done)]() mutable {
      if (impl->in->closed || impl->in->closeWanted) return done(false);
      impl->in->queue.emplace_back(std::move(bytes), std::move(done));
      impl->writeInput();
    });
  }

  void close() override {
    asio::post(loop().io(), [impl = impl_] {
      impl->in->closeWanted = true;
      impl->writeInput();
    });
  }

 private:
  std::shared_ptr<Impl> impl_;
};

void Process::Impl::writeInput() {
  InputState& s = *in;
  if (s.writing) return;
  if (s.closed) {
    for (auto& item : std::exchange(s.queue, {})) item.second(false);
    return;
  }
  if (s.queue.empty()) {
    if (s.closeWanted) closeInput();
    return;
  }
  s.writing = true;
  const std::string& bytes = s.queue.front().first;
  s.pipe->writeAll(bytes.data(), bytes.size(),
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      InputState& st = *self->in;
                      st.writing = false;
                      auto item = std::move(st.queue.front());
                      st.queue.pop_front();
                      if (ec) self->closeInput();
                      item.second(!ec);
                      self->writeInput();
                    });
}

void Process::Impl::closeInput() {
  if (!in || in->closed) return;
  in->closed = true;
  in->pipe->close();  // a write under way ends as aborted
  if (!in->writing) writeInput();
}

base::Result<std::unique_ptr<Writer>> Process::stdinPipe() {
  if (impl_->startCalled) return base::Error("exec: stdin pipe after process started");
  if (impl_->in) return base::Error("exec: stdin pipe already set");
  auto made = impl_->system.makeInputPipe(loop().io());
  if (!made) return made.error();
  impl_->in = std::make_unique<InputState>();
  impl_->in->pipe = std::move(*made);
  return std::unique_ptr<Writer>(std::make_unique<Impl::InputWriter>(impl_));
}

base::Result<std::unique_ptr<Reader>> Process::Impl::pipe(std::unique_ptr<PipeState>& slot,
                                                          const char* name) {
  if (startCalled) return base::errorf("exec: %s pipe after process started", name);
  if (slot) return base::errorf("exec: %s pipe already set", name);
  auto made = system.makePipe(loop().io());
  if (!made) return made.error();
  slot = std::make_unique<PipeState>();
  slot->pipe = std::move(*made);
  return std::unique_ptr<Reader>(std::make_unique<PipeReader>(shared_from_this(), *slot));
}

base::Status Process::Impl::spawn() {
  if (ctx.done()) return contextError(ctx);
  if (desc.argv.empty()) return base::Error("exec: no command");
  for (std::size_t i = 0; i < desc.argv.size(); ++i) {
    if (seam::hasNul(desc.argv[i])) {
      return base::errorf("exec: argument %d contains a NUL character", i);
    }
  }
  if (seam::hasNul(desc.dir)) {
    return base::Error("exec: working directory contains a NUL character");
  }
  auto made = system.spawn(desc, in ? in->pipe.get() : nullptr, out ? out->pipe.get() : nullptr,
                           err ? err->pipe.get() : nullptr, loop().io());
  if (!made) return made.error();
  child = std::move(*made);
  started = true;
  asio::post(loop().io(), [self = shared_from_this()] { self->watch(); });
  return {};
}

void Process::Impl::read(PipeState& p, char* buf, std::size_t size, ReadDone done) {
  if (p.ended) return done({0, true});
  if (size == 0) return done({0, false});
  if (graceOver) return drain(p, buf, size, std::move(done));
  p.pipe->readSome(
      buf, size, [self = shared_from_this(), &p, buf, size, done = std::move(done)](
                     const boost::system::error_code& ec, std::size_t n) mutable {
        if (n > 0) return done({n, false});
        // Stopped by the end of the grace: what the pipe holds still comes.
        if (ec == asio::error::operation_aborted && self->graceOver) {
          return self->drain(p, buf, size, std::move(done));
        }
        if (ec) return self->finish(p, done);
        self->read(p, buf, size, std::move(done));
      });
}

void Process::Impl::drain(PipeState& p, char* buf, std::size_t size, ReadDone done) {
  if (!p.budget) p.budget = p.pipe->available();
  if (*p.budget == 0) return finish(p, done);
  // The bytes are in the pipe already, so this read does not wait.
  p.pipe->readSome(buf, std::min(size, *p.budget),
                   [self = shared_from_this(), &p, done = std::move(done)](
                       const boost::system::error_code&, std::size_t n) {
                     if (n == 0) return self->finish(p, done);
                     *p.budget -= std::min(*p.budget, n);
                     done({n, false});
                   });
}

void Process::Impl::finish(PipeState& p, const ReadDone& done) {
  p.ended = true;
  release();
  done({0, true});
}

void Process::Impl::watch() {
  child->onExit([self = shared_from_this()] { self->exited(); });
  std::weak_ptr<Impl> weak = weak_from_this();
  ctx.onEnd([weak] {
    if (auto self = weak.lock()) asio::post(loop().io(), [self] { self->cancelled(); });
  });
  // A deadline ends the context only when someone looks; the timer looks at that moment.
  if (const auto deadline = ctx.deadline(); deadline && !collected) {
    deadlineTimer.expires_at(*deadline);
    deadlineTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->ctx.state();
    });
  }
}

void Process::Impl::cancelled() {
  if (collected || cancelSeen) return;
  cancelSeen = true;
  child->terminate();
  markEnd();
  delayTimer.expires_after(desc.waitDelay);
  delayTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->collected) self->child->terminate();
  });
}

void Process::Impl::exited() {
  outcome = child->collect();
  collected = true;
  delayTimer.cancel();
  deadlineTimer.cancel();
  markEnd();
  {
    std::lock_guard lock(mu);
    reaped = true;
    result = outcome;
  }
  cv.notify_all();
  for (auto& w : std::exchange(waiters, {})) w(outcome);
  release();
}

void Process::Impl::markEnd() {
  if (endMarked) return;
  endMarked = true;
  closeInput();  // nobody reads it any more, or must not be waited for
  graceTimer.expires_after(system.pipeGrace());
  graceTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    self->graceOver = true;
    // A read still waiting stops and turns to what the pipe holds.
    for (PipeState* p : {self->out.get(), self->err.get()}) {
      if (p != nullptr && !p->ended) p->pipe->cancelRead();
    }
  });
}

void Process::Impl::release() {
  const bool outOpen = out && !out->ended;
  const bool errOpen = err && !err->ended;
  if (collected && !outOpen && !errOpen) graceTimer.cancel();
}

Process::Process(ProcessSpec desc, base::Context ctx)
    : Process(std::move(desc), std::move(ctx), seam::native()) {}

Process::Process(ProcessSpec desc, base::Context ctx, seam::System& system)
    : impl_(std::make_shared<Impl>(std::move(desc), std::move(ctx), system)) {}

Process::~Process() {
  if (!impl_->started) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return;
  }
  asio::post(loop().io(), [self = impl_] {
    if (!self->collected) self->child->terminate();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->reaped; });
}

base::Result<std::unique_ptr<Reader>> Process::stdoutPipe() {
  return impl_->pipe(impl_->out, "stdout");
}

base::Result<std::unique_ptr<Reader>> Process::stderrPipe() {
  return impl_->pipe(impl_->err, "stderr");
}

base::Status Process::start() {
  if (impl_->startCalled) return base::Error("exec: already started");
  impl_->startCalled = true;
  base::Status st = impl_->spawn();
  // The child holds its own copies now; without a child the readers must see the end.
  for (PipeState* p : {impl_->out.get(), impl_->err.get()}) {
    if (p != nullptr) p->pipe->closeWriteEnd();
  }
  if (impl_->in) {
    impl_->in->pipe->closeReadEnd();
    if (!st) asio::post(loop().io(), [self = impl_] { self->closeInput(); });
  }
  return st;
}

namespace {
WaitOutcome notStarted() {
  WaitOutcome out;
  out.kind = WaitOutcome::Kind::kError;
  out.error = base::Error("exec: not started");
  return out;
}
}  // namespace

WaitOutcome Process::wait() {
  if (!impl_->started) return notStarted();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->reaped; });
  return impl_->result;
}

void Process::waitAsync(std::function<void(WaitOutcome)> done) {
  if (!impl_->started) return done(notStarted());
  asio::post(loop().io(), [self = impl_, done = std::move(done)]() mutable {
    if (self->collected) return done(self->outcome);
    self->waiters.push_back(std::move(done));
  });
}

void Process::post(std::function<void()> fn) {
  asio::post(loop().io(), std::move(fn));
}

}  // namespace platform
