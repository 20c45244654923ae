#include "mqtt/client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/render.h"
#include "mqtt/codec.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"
#include "platform/sysinfo.h"

namespace mqtt {

const base::Error kErrUnacceptableProtocolVersion("unacceptable protocol version");
const base::Error kErrIdentifierRejected("identifier rejected");
const base::Error kErrServerUnavailable("server Unavailable");
const base::Error kErrBadUserNameOrPassword("bad user name or password");
const base::Error kErrNotAuthorized("not Authorized");

namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using detail::Stream;

class TokenImpl final : public Token {
 public:
  void complete(base::Status st, std::optional<std::uint8_t> code = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      status_ = std::move(st);
      code_ = code;
    }
    cv_.notify_all();
  }
  void wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  bool waitFor(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // Even an expired wait would sleep out the thread's timer slack (50 us on Linux).
    if (timeout <= std::chrono::milliseconds(0)) return done_;
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  bool done() const override {
    std::lock_guard lock(mu_);
    return done_;
  }
  base::Status result() const override {
    std::lock_guard lock(mu_);
    if (!done_) return base::Error("operation not completed");
    return status_;
  }
  std::optional<std::uint8_t> subackCode() const override {
    std::lock_guard lock(mu_);
    return code_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Status status_;
  std::optional<std::uint8_t> code_;
};

using TokenPtr = std::shared_ptr<TokenImpl>;

TokenPtr failed(base::Error err) {
  auto t = std::make_shared<TokenImpl>();
  t->complete(std::move(err));
  return t;
}

// Completes its token with an error if whatever carried it is dropped unrun (a handler queued
// on the io thread when the client is destroyed), so no waiter hangs.
class Pending {
 public:
  explicit Pending(TokenPtr t) : t_(std::move(t)) {}
  Pending(Pending&&) = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  Pending& operator=(Pending&&) = delete;
  ~Pending() {
    if (t_) t_->complete(base::Error("client closed"));
  }
  const TokenPtr& token() const { return t_; }
  // Hands the token on to a keeper that completes it (a map of a connection).
  TokenPtr release() { return std::move(t_); }

 private:
  TokenPtr t_;
};

// A thread of ours and the flag it sets once its work is over, so that joining it is quick.
struct ThreadEntry {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Moves the entries whose work is over out of entries, to be joined outside the owner's lock.
std::vector<ThreadEntry> takeFinished(std::vector<ThreadEntry>& entries) {
  auto split = std::partition(entries.begin(), entries.end(),
                              [](const ThreadEntry& e) { return !e.done->load(); });
  std::vector<ThreadEntry> finished(std::make_move_iterator(split),
                                    std::make_move_iterator(entries.end()));
  entries.erase(split, entries.end());
  return finished;
}

// Owner of threads whose owner could not join them because it was running on them (a client
// destroyed from one of its own handler tasks). Joined when the next one comes, and at exit. It is
// never destroyed: a client may still end on one of its tasks while the program exits, after the
// static objects are gone. It also counts the tasks that still run: the exit waits (a while at
// most) until the last one has let go of its client, so that no client, its TLS context
// included, is torn down on a task while the exit already frees what the client uses. A thread
// handed over once the exit has begun is detached, as nobody is left to join it; its work is over
// by then.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = [] {
      auto* reaper = new Reaper;
      std::atexit([] { instance().joinAtExit(); });
      return reaper;
    }();
    return *r;
  }
  void taskStarted() {
    std::lock_guard lock(mu_);
    ++live_;
  }
  // After the task's work and everything it held is gone (or after n tasks dropped unrun).
  void taskEnded(int n = 1) {
    std::lock_guard lock(mu_);
    live_ -= n;
    if (live_ == 0) idle_.notify_all();
  }
  void adopt(ThreadEntry e) {
    std::vector<ThreadEntry> finished;
    {
      std::lock_guard lock(mu_);
      if (exiting_) {
        e.thread.detach();
        return;
      }
      finished = takeFinished(entries_);
      entries_.push_back(std::move(e));
    }
    for (auto& f : finished) f.thread.join();
  }
  // Joins each of threads; the caller's own thread is adopted instead.
  void joinOrAdopt(std::vector<ThreadEntry>& threads) {
    for (auto& e : threads) {
      if (e.thread.get_id() == std::this_thread::get_id()) {
        adopt(std::move(e));
      } else {
        e.thread.join();
      }
    }
  }

 private:
  void joinAtExit() {
    std::vector<ThreadEntry> all;
    {
      std::unique_lock lock(mu_);
      exiting_ = true;
      idle_.wait_for(lock, std::chrono::seconds(5), [&] { return live_ == 0; });
      all.swap(entries_);
    }
    for (auto& e : all) e.thread.join();
  }
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<ThreadEntry> entries_;
  int live_ = 0;
  bool exiting_ = false;
};

// The client's tasks that are not message handlers (on-connect, connection lost): one thread
// each, joined when finished (lazily, at the next spawn) or at the end. A task that ends the
// client itself is handed to the Reaper.
class Tasks {
 public:
  ~Tasks() { joinAll(); }
  bool spawn(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<ThreadEntry> finished;
    Reaper::instance().taskStarted();
    try {
      std::thread t([fn = std::move(fn), done]() mutable {
        fn();
        fn = nullptr;  // what the task held, its client perhaps, goes before the task counts as over
        done->store(true);
        Reaper::instance().taskEnded();
      });
      std::lock_guard lock(mu_);
      finished = takeFinished(entries_);
      entries_.push_back({std::move(t), done});
    } catch (const std::system_error&) {
      Reaper::instance().taskEnded();
      return false;
    }
    for (auto& e : finished) e.thread.join();
    return true;
  }
  void joinAll() {
    std::vector<ThreadEntry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    Reaper::instance().joinOrAdopt(all);
  }

 private:
  std::mutex mu_;
  std::vector<ThreadEntry> entries_;
};

// The threads that run received messages' handlers: at most a fixed number, started when a
// message comes and none is free; a thread left without work for a while ends, so a burst leaves
// no threads behind. Ended threads are joined at the next message or when the pool stops. The
// threads share the pool's state, not the client: the last hold on the client may be dropped by
// a job on one of them, and the client's end then stops the pool from that thread (which is
// handed to the Reaper).
class HandlerPool {
 public:
  explicit HandlerPool(std::size_t limit) : s_(std::make_shared<State>()) {
    s_->limit = std::max<std::size_t>(limit, 1);
  }
  ~HandlerPool() { stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues job for the next free thread. False when no thread could be started to run it.
  bool submit(std::function<void()> job) {
    State& s = *s_;
    std::unique_lock lock(s.mu);
    if (s.stopping) return false;
    s.jobs.push_back(std::move(job));
    Reaper::instance().taskStarted();
    // Threads that ended for want of work have returned from work(): joining them is quick.
    for (auto& e : takeFinished(s.threads)) e.thread.join();
    if (s.jobs.size() > s.idle && s.live < s.limit) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        s.threads.push_back({std::thread([state = s_, done] {
                               work(*state);
                               done->store(true);
                             }),
                             done});
        ++s.live;
      } catch (const std::system_error&) {
        if (s.live == 0) {
          auto dropped = std::move(s.jobs.back());
          s.jobs.pop_back();
          lock.unlock();
          dropped = nullptr;
          Reaper::instance().taskEnded();
          return false;
        }
      }
    }
    lock.unlock();
    s.cv.notify_one();
    return true;
  }

  // Drops the jobs not yet begun, lets each thread finish the one it runs and joins it; the
  // caller's own thread goes to the Reaper.
  void stop() {
    auto s = s_;
    std::vector<ThreadEntry> threads;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(s->mu);
      s->stopping = true;
      threads.swap(s->threads);
      dropped.swap(s->jobs);
    }
    s->cv.notify_all();
    const auto unrun = static_cast<int>(dropped.size());
    dropped.clear();
    if (unrun > 0) Reaper::instance().taskEnded(unrun);
    Reaper::instance().joinOrAdopt(threads);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::vector<ThreadEntry> threads;
    std::size_t idle = 0;  // threads waiting for a job
    std::size_t live = 0;  // threads in work(), not about to end
    std::size_t limit = 1;
    bool stopping = false;
  };

  static void work(State& s) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(s.mu);
        ++s.idle;
        const bool woken =
            s.cv.wait_for(lock, kIdleEnd, [&] { return s.stopping || !s.jobs.empty(); });
        --s.idle;
        if (s.stopping) return;
        if (!woken) {
          --s.live;
          return;
        }
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
      }
      job();
      // Its captures go now, outside the lock: they may hold the last reference to the client.
      job = nullptr;
      Reaper::instance().taskEnded();
    }
  }

  // How long a thread waits for work before it ends.
  static constexpr std::chrono::milliseconds kIdleEnd{250};

  std::shared_ptr<State> s_;
};

base::Error networkError(const base::Error& reason) {
  return base::wrap("network Error : %w", reason);
}

base::Error connackError(std::uint8_t code) {
  switch (code) {
    case 1: return kErrUnacceptableProtocolVersion;
    case 2: return kErrIdentifierRejected;
    case 3: return kErrServerUnavailable;
    case 4: return kErrBadUserNameOrPassword;
    case 5: return kErrNotAuthorized;
    default:
      return networkError(base::errorf("CONNACK with unknown return code %d", code));
  }
}

// A WebSocket close before CONNACK: some brokers (RabbitMQ's Web MQTT) refuse a login that way
// instead of with a CONNACK. The broker's code and reason go into the text, rendered; a reason
// that names a refused login counts as that refusal, nothing else is read into it.
base::Error closedBeforeConnack(const detail::PeerClose& pc) {
  std::string text = "websocket closed by the broker";
  if (pc.code != 0) text += base::format(" with %d", pc.code);
  if (!pc.reason.empty()) text += " " + base::zeigeWort(pc.reason);
  std::string reason;
  for (char ch : pc.reason) {
    reason += ch == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  for (const char* word :
       {"unauthenticated", "bad user name or password", "bad username or password"}) {
    if (reason == word) {
      return base::Error(kErrBadUserNameOrPassword.text() + " (" + text + ")",
                         kErrBadUserNameOrPassword);
    }
  }
  for (const char* word : {"not authorized", "unauthorized"}) {
    if (reason == word) {
      return base::Error(kErrNotAuthorized.text() + " (" + text + ")", kErrNotAuthorized);
    }
  }
  return base::Error(text);
}

std::string readFailure(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == boost::beast::websocket::error::closed) {
    return "connection closed by the broker";
  }
  return ec.message();
}

// One open connection to the broker; touched on the io thread only.
struct Connection {
  Connection(asio::io_context& io, std::size_t maxPacket, bool skipOversized)
      : decoder(maxPacket, skipOversized), timer(io), handlerReturned(io) {}

  struct Out {
    std::string bytes;         // the packet; of a publish with a large payload, the part before it
    std::string payload;       // that large payload, sent from here without a copy
    TokenPtr doneWhenWritten;  // QoS 0 publishes complete once written
  };

  std::uint64_t generation = 0;
  std::unique_ptr<Stream> stream;
  codec::Decoder decoder;
  std::deque<Out> out;
  bool writing = false;
  bool closed = false;
  bool disconnecting = false;  // our DISCONNECT is on its way: no lost report
  bool readerDone = false;
  std::map<std::uint16_t, TokenPtr> inflight;    // QoS 1 publishes awaiting PUBACK
  std::map<std::uint16_t, TokenPtr> subscribes;  // awaiting SUBACK
  std::uint16_t lastId = 0;
  std::size_t runningHandlers = 0;  // received messages whose handlers have not returned
  bool readPaused = false;          // too many of them: the reader waits for one to return
  Clock::time_point lastSent = Clock::now();
  Clock::time_point lastReceived = Clock::now();
  bool pingOutstanding = false;
  Clock::time_point pingSentAt;
  asio::steady_timer timer;  // keep-alive
  // The paused reader waits on it; cancelled when a handler returns or the connection ends.
  asio::steady_timer handlerReturned;

  // A packet identifier not in use, or 0 when all are.
  std::uint16_t nextId() {
    for (int i = 0; i < 65535; ++i) {
      lastId = static_cast<std::uint16_t>(lastId == 65535 ? 1 : lastId + 1);
      if (!inflight.contains(lastId) && !subscribes.contains(lastId)) return lastId;
    }
    return 0;
  }
};

using ConnPtr = std::shared_ptr<Connection>;

// A write takes at most about this much of what is queued.
constexpr std::size_t kWriteBatchBytes = 1024 * 1024;
// Payloads up to this size are copied behind their packet's head; larger ones are written from
// the caller's string.
constexpr std::size_t kInlinePayloadBytes = 2048;

asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(Options o)
      : opts(std::move(o)), url(parseBrokerUrl(opts.broker)), handlerPool(opts.handlerThreads) {}

  Options opts;
  std::optional<BrokerUrl> url;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread ioThread;
  Tasks tasks;
  HandlerPool handlerPool;

  std::mutex ownerMu;
  std::weak_ptr<Client> owner;

  std::atomic<bool> connected{false};
  std::atomic<std::uint64_t> liveGeneration{0};
  std::atomic<bool> stopped{false};

  // io thread only:
  enum class State { kIdle, kConnecting, kConnected, kDisconnecting };
  State state = State::kIdle;
  std::optional<int> keptLevel;  // the protocol level of the first accepted connect
  ConnPtr conn;
  std::uint64_t generations = 0;
  std::shared_ptr<detail::Aborter> connectAborter;  // of the attempt in progress
  std::vector<std::pair<std::string, MessageHandler>> routes;
  std::map<std::string, int> routeQos;  // the QoS each filter of routes was subscribed with
  bool wantReconnect = false;          // with opts.reconnect: since an accepted connect

  std::mutex watchMu;
  std::map<std::uint64_t, std::function<void(bool)>> watchers;
  std::uint64_t nextWatcher = 0;
  std::thread::id ioThreadId;

  void tellWatchers(bool up) {
    std::vector<std::function<void(bool)>> fns;
    {
      std::lock_guard lock(watchMu);
      for (const auto& [id, fn] : watchers) fns.push_back(fn);
    }
    for (const auto& fn : fns) fn(up);
  }

  // A received message with its handlers, from its arrival on the io thread until its PUBACK.
  struct Delivery {
    ConnPtr c;
    std::shared_ptr<Message> msg;
    std::uint16_t id = 0;
    bool ack = false;
    std::vector<MessageHandler> handlers;
  };

  // Publishes handed over by callers and not yet taken by the io thread. Callers queue them here
  // and wake the io thread only when the queue was empty, so a burst of publishes costs one
  // hand-over instead of one per message.
  struct Submitted {
    std::uint64_t gen = 0;
    std::string topic;
    int qos = 0;
    bool retained = false;
    std::string payload;
    Pending pending;
  };
  std::mutex submitMu;
  std::vector<Submitted> submitted;
  bool drainPosted = false;

  // Ordered delivery: messages waiting for the one delivery task, and whether it runs.
  std::mutex orderedMu;
  std::deque<Delivery> ordered;
  bool orderedRunning = false;

  void start() {
    ioThread = std::thread([this] { io.run(); });
    ioThreadId = ioThread.get_id();
  }

  std::shared_ptr<Client> lockOwner() {
    std::lock_guard lock(ownerMu);
    return owner.lock();
  }

  // Runs fn(client) on a task of its own while the client still exists.
  bool runTask(std::function<void(Client&)> fn) {
    auto self = shared_from_this();
    return tasks.spawn([self, fn = std::move(fn)] {
      if (auto client = self->lockOwner()) fn(*client);
    });
  }

  // Ends connection c: it is closed before anyone hears of it. Tokens waiting on it fail with
  // err; the lost handler runs unless the end was ours.
  void closeConnection(const ConnPtr& c, const base::Error& err, bool report) {
    if (c->closed) return;
    c->closed = true;
    if (c->stream) c->stream->close();
    c->timer.cancel();
    c->handlerReturned.cancel();
    for (auto& [id, t] : c->inflight) t->complete(err);
    for (auto& [id, t] : c->subscribes) t->complete(err);
    for (auto& o : c->out) {
      if (o.doneWhenWritten) o.doneWhenWritten->complete(err);
    }
    c->inflight.clear();
    c->subscribes.clear();
    c->out.clear();
    bool wasCurrent = conn == c;
    if (wasCurrent) {
      conn.reset();
      connected = false;
      state = State::kIdle;
    }
    if (report && wasCurrent && !c->disconnecting && opts.onConnectionLost) {
      auto handler = opts.onConnectionLost;
      runTask([handler, err](Client& client) { handler(client, err); });
    }
    if (report && wasCurrent && !c->disconnecting) {
      tellWatchers(false);
      if (opts.reconnect && wantReconnect && !stopped) {
        asio::co_spawn(io, reconnectLoop(), asio::detached);
      }
    }
  }

  asio::awaitable<void> reconnectLoop() {
    std::chrono::milliseconds delay{0};
    for (;;) {
      if (delay.count() > 0) co_await sleepFor(delay);
      if (stopped || !wantReconnect || state != State::kIdle) co_return;
      state = State::kConnecting;
      co_await connectAttempt(Pending(std::make_shared<TokenImpl>()));
      if (state != State::kIdle || stopped || !wantReconnect) co_return;
      delay = delay.count() == 0 ? opts.reconnect->first : std::min(delay * 2, opts.reconnect->max);
    }
  }

  // After a reconnect: every filter subscribed before, on the new connection, first thing.
  void resubscribe(const ConnPtr& c) {
    for (const auto& [topic, handler] : routes) {
      std::uint16_t id = c->nextId();
      if (id == 0) break;
      auto qos = routeQos.find(topic);
      auto bytes = codec::encodeSubscribe(id, topic, qos == routeQos.end() ? 1 : qos->second);
      if (!bytes) continue;
      c->subscribes[id] = std::make_shared<TokenImpl>();
      enqueue(c, std::move(*bytes));
    }
  }

  void lost(const ConnPtr& c, const base::Error& err) { closeConnection(c, err, true); }

  void enqueue(const ConnPtr& c, std::string bytes, TokenPtr doneWhenWritten = nullptr,
               std::string payload = {}) {
    if (c->closed) {
      if (doneWhenWritten) doneWhenWritten->complete(base::Error("not connected"));
      return;
    }
    c->out.push_back({std::move(bytes), std::move(payload), std::move(doneWhenWritten)});
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(io, writer(c), asio::detached);
    }
  }

  asio::awaitable<void> writer(ConnPtr c) {
    std::vector<Connection::Out> batch;
    std::vector<asio::const_buffer> buffers;
    std::string packed;
    while (!c->out.empty() && !c->closed) {
      batch.clear();
      // Packets queued together go out in one write. Small ones are copied together into one
      // buffer (one TLS record or writev entry for many of them); large payloads are sent from
      // where they are.
      std::size_t bytes = 0;
      std::size_t small = 0;
      while (!c->out.empty() && bytes < kWriteBatchBytes && batch.size() < 1024) {
        const auto& o = c->out.front();
        bytes += o.bytes.size() + o.payload.size();
        small += o.bytes.size();
        batch.push_back(std::move(c->out.front()));
        c->out.pop_front();
      }
      packed.clear();
      packed.reserve(small);  // no reallocation below: the buffers point into it
      buffers.clear();
      std::size_t runStart = 0;
      for (const auto& o : batch) {
        packed.append(o.bytes);
        if (o.payload.empty()) continue;
        buffers.push_back(asio::buffer(packed.data() + runStart, packed.size() - runStart));
        buffers.push_back(asio::buffer(o.payload));
        runStart = packed.size();
      }
      if (packed.size() > runStart) {
        buffers.push_back(asio::buffer(packed.data() + runStart, packed.size() - runStart));
      }
      try {
        co_await c->stream->write(buffers);
      } catch (const boost::system::system_error& e) {
        for (auto& o : batch) {
          if (o.doneWhenWritten) o.doneWhenWritten->complete(base::Error(readFailure(e.code())));
        }
        lost(c, base::Error("write: " + readFailure(e.code())));
        break;
      }
      c->lastSent = Clock::now();
      for (auto& o : batch) {
        if (o.doneWhenWritten) o.doneWhenWritten->complete({});
      }
    }
    c->writing = false;
  }

  asio::awaitable<void> reader(ConnPtr c) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      Drained d = drainPackets(c);
      if (d == Drained::kClosed) break;
      if (d == Drained::kHandlersFull) {
        // Back-pressure: what the broker sends next waits in the socket (and then in the
        // broker) until a handler returns.
        c->readPaused = true;
        c->handlerReturned.expires_at(Clock::time_point::max());
        co_await c->handlerReturned.async_wait(asio::as_tuple(use_awaitable));
        c->readPaused = false;
        // A PINGRESP may have waited unread meanwhile: give it its full time from now.
        if (c->pingOutstanding) c->pingSentAt = Clock::now();
        continue;
      }
      std::size_t n = 0;
      try {
        n = co_await c->stream->readSome(asio::buffer(buf));
      } catch (const boost::system::system_error& e) {
        lost(c, base::Error(readFailure(e.code())));
        break;
      }
      c->lastReceived = Clock::now();
      c->decoder.feed(std::string_view(buf.data(), n));
    }
    c->readerDone = true;
  }

  enum class Drained { kNeedBytes, kHandlersFull, kClosed };

  // Handles every complete packet buffered, unless the handlers in flight reach their bound.
  Drained drainPackets(const ConnPtr& c) {
    const std::size_t bound = std::max<std::size_t>(opts.maxMessagesInFlight, 1);
    while (!c->closed) {
      if (c->runningHandlers >= bound) return Drained::kHandlersFull;
      auto p = c->decoder.next();
      if (!p) {
        lost(c, p.error());
        return Drained::kClosed;
      }
      if (!p->has_value()) return Drained::kNeedBytes;
      handle(c, std::move(**p));
    }
    return Drained::kClosed;
  }

  void handle(const ConnPtr& c, codec::Packet&& packet) {
    if (auto* pub = std::get_if<codec::Publish>(&packet)) {
      deliver(c, std::move(*pub));
    } else if (auto* ack = std::get_if<codec::Puback>(&packet)) {
      if (auto it = c->inflight.find(ack->packetId); it != c->inflight.end()) {
        it->second->complete({});
        c->inflight.erase(it);
      }
    } else if (auto* sub = std::get_if<codec::Suback>(&packet)) {
      if (auto it = c->subscribes.find(sub->packetId); it != c->subscribes.end()) {
        it->second->complete({}, sub->codes.front());
        c->subscribes.erase(it);
      }
    } else if (std::holds_alternative<codec::Pingresp>(packet)) {
      c->pingOutstanding = false;
    } else if (auto* dropped = std::get_if<codec::Dropped>(&packet)) {
      if (dropped->qos == 1) enqueue(c, codec::encodePuback(dropped->packetId));
      if (opts.onOversized) opts.onOversized(dropped->topic, dropped->bytes);
    } else {
      lost(c, base::Error("unexpected CONNACK from broker"));
    }
  }

  void deliver(const ConnPtr& c, codec::Publish&& pub) {
    std::vector<MessageHandler> handlers;
    for (const auto& [filter, handler] : routes) {
      if (codec::topicMatches(filter, pub.topic)) handlers.push_back(handler);
    }
    Delivery d{c,
               std::make_shared<Message>(
                   Message{std::move(pub.topic), std::move(pub.payload), pub.qos, pub.retained}),
               pub.packetId, pub.qos == 1, std::move(handlers)};
    if (d.handlers.empty()) {
      if (d.ack) enqueue(c, codec::encodePuback(d.id));
      return;
    }
    ++c->runningHandlers;
    bool started = true;
    if (opts.orderedDelivery) {
      std::lock_guard lock(orderedMu);
      ordered.push_back(std::move(d));
      if (!orderedRunning) {
        orderedRunning = true;
        started = handlerPool.submit([self = shared_from_this()] { self->runOrdered(); });
        if (!started) {
          orderedRunning = false;
          ordered.pop_back();
        }
      }
    } else {
      started =
          handlerPool.submit([self = shared_from_this(), d = std::move(d)] { self->handle(d); });
    }
    if (!started) {
      --c->runningHandlers;
      lost(c, base::Error("cannot start a task for a received message"));
    }
  }

  // Runs the handlers of one message, then has the io thread acknowledge it.
  void handle(const Delivery& d) {
    if (auto client = lockOwner()) {
      for (const auto& h : d.handlers) {
        try {
          h(*client, *d.msg);
        } catch (...) {  // a handler's exception must not end the process here
        }
      }
    }
    asio::post(io, [impl = this, c = d.c, id = d.id, ack = d.ack] {
      --c->runningHandlers;
      if (ack && !c->closed) impl->enqueue(c, codec::encodePuback(id));
      c->handlerReturned.cancel();
    });
  }

  // The one task of ordered delivery: takes the messages in their order of arrival until none
  // is left; the next message starts it anew.
  void runOrdered() {
    for (;;) {
      Delivery d;
      {
        std::lock_guard lock(orderedMu);
        if (ordered.empty()) {
          orderedRunning = false;
          return;
        }
        d = std::move(ordered.front());
        ordered.pop_front();
      }
      handle(d);
    }
  }

  asio::awaitable<void> keepAlive(ConnPtr c) {
    auto interval = opts.keepAlive;
    if (interval.count() <= 0) co_return;
    while (!c->closed) {
      auto now = Clock::now();
      Clock::time_point wake;
      if (c->pingOutstanding && c->readPaused) {
        // Not reading: a PINGRESP may be waiting unread; the reader restarts the wait.
        wake = now + opts.pingTimeout;
      } else if (c->pingOutstanding) {
        if (now >= c->pingSentAt + opts.pingTimeout) {
          // Lost without DISCONNECT: the broker is to publish the will.
          lost(c, base::Error("pingresp not received, disconnecting"));
          co_return;
        }
        wake = c->pingSentAt + opts.pingTimeout;
      } else {
        auto due = std::min(c->lastSent, c->lastReceived) + interval;
        if (now >= due) {
          c->pingOutstanding = true;
          c->pingSentAt = now;
          enqueue(c, codec::encodePingreq());
          wake = now + opts.pingTimeout;
        } else {
          wake = due;
        }
      }
      c->timer.expires_at(wake);
      co_await c->timer.async_wait(asio::as_tuple(use_awaitable));
    }
  }

  struct TryOutcome {
    ConnPtr conn;                      // accepted
    std::optional<base::Error> error;  // otherwise
    bool opened = false;               // the connection opened
    // A broker that does not speak 3.1.1 answers with CONNACK 1 or hangs up without one; any
    // other refusal is its answer to the login itself and stands.
    bool mayFallBack = false;
  };

  codec::ConnectFields connectFields(int level) const {
    codec::ConnectFields f;
    f.level = level;
    f.clientId = opts.clientId;
    f.cleanSession = opts.cleanSession;
    f.keepAliveSeconds = static_cast<std::uint16_t>(std::clamp<std::int64_t>(
        opts.keepAlive.count(), 0, 65535));
    if (opts.will) {
      f.will = codec::WillFields{opts.will->topic, opts.will->payload, opts.will->qos,
                                 opts.will->retained};
    }
    if (url->user) {
      f.user = url->user;
      f.password = url->password;
    } else if (!opts.user.empty()) {
      f.user = opts.user;
      if (!opts.password.empty()) f.password = opts.password;
    }
    return f;
  }

  // One connection and CONNECT at the given level, within the connect time-out.
  asio::awaitable<TryOutcome> tryConnect(int level) {
    TryOutcome result;
    auto abortPtr = std::make_shared<detail::Aborter>();
    detail::Aborter& aborter = *abortPtr;
    connectAborter = abortPtr;
    asio::steady_timer deadline(io, opts.connectTimeout);
    deadline.async_wait([abortPtr](boost::system::error_code ec) {
      if (!ec) abortPtr->fire();
    });
    auto stream = co_await detail::openStream(*url, opts.tls.get(), platform::getEnv,
                                              opts.dialTimeout, aborter);
    if (!stream) {
      deadline.cancel();
      connectAborter = nullptr;
      result.error = networkError(stream.error());
      co_return result;
    }
    auto c = std::make_shared<Connection>(io, opts.maxIncomingPacketBytes,
                                          static_cast<bool>(opts.onOversized));
    c->stream = std::move(*stream);
    aborter.set([c] { c->stream->close(); });
    result.opened = true;
    std::optional<base::Error> failure;
    bool gotConnack = false;
    auto connect = codec::encodeConnect(connectFields(level));
    if (!connect) {
      failure = connect.error();
    } else {
      try {
        std::vector<asio::const_buffer> connectBuffers{asio::buffer(*connect)};
        co_await c->stream->write(connectBuffers);
        c->lastSent = Clock::now();
        std::vector<char> buf(4096);
        std::optional<codec::Packet> first;
        while (!first && !failure) {
          auto p = c->decoder.next();
          if (!p) {
            failure = p.error();
          } else if (p->has_value()) {
            first = std::move(**p);
          } else {
            std::size_t n = co_await c->stream->readSome(asio::buffer(buf));
            c->lastReceived = Clock::now();
            c->decoder.feed(std::string_view(buf.data(), n));
          }
        }
        if (first) {
          if (auto* ack = std::get_if<codec::Connack>(&*first)) {
            if (ack->returnCode != 0) failure = connackError(ack->returnCode);
            gotConnack = true;
            result.mayFallBack = ack->returnCode == 1;
          } else {
            failure = base::Error("broker sent another packet before CONNACK");
          }
        }
      } catch (const boost::system::system_error& e) {
        if (aborter.fired()) {
          failure = base::Error("connect timed out");
        } else if (auto pc = c->stream->peerClose()) {
          failure = closedBeforeConnack(*pc);
        } else {
          failure = base::Error(readFailure(e.code()));
        }
      }
    }
    deadline.cancel();
    connectAborter = nullptr;
    aborter.set({});
    if (aborter.fired() && !failure) failure = base::Error("connect timed out");
    if (failure) {
      c->stream->close();
      bool refusal = false;
      for (const auto* e : {&kErrUnacceptableProtocolVersion, &kErrIdentifierRejected,
                            &kErrServerUnavailable, &kErrBadUserNameOrPassword,
                            &kErrNotAuthorized}) {
        refusal = refusal || base::is(*failure, *e);
      }
      if (!gotConnack && !refusal) result.mayFallBack = true;
      result.error = refusal ? *failure : networkError(*failure);
      co_return result;
    }
    result.conn = std::move(c);
    co_return result;
  }

  asio::awaitable<void> connectAttempt(Pending pending) {
    int level = keptLevel.value_or(codec::kLevel311);
    TryOutcome r = co_await tryConnect(level);
    // 3.1 only before the first accepted connect, on a connection that opened but got no
    // CONNACK or CONNACK 1, and only when nobody ended the attempt meanwhile.
    if (!r.conn && r.opened && r.mayFallBack && !keptLevel && state == State::kConnecting) {
      level = codec::kLevel31;
      r = co_await tryConnect(level);
    }
    if (state != State::kConnecting || stopped) {
      if (r.conn) r.conn->stream->close();
      pending.token()->complete(base::Error("connect cancelled"));
      co_return;
    }
    if (!r.conn) {
      state = State::kIdle;
      pending.token()->complete(*r.error);
      co_return;
    }
    keptLevel = level;
    ConnPtr c = r.conn;
    conn = c;
    c->generation = ++generations;
    state = State::kConnected;
    liveGeneration = c->generation;
    connected = true;
    // co_spawn may run the reader at once, and it may end the connection right away (a
    // malformed packet behind the CONNACK): from here on only c, never conn.
    asio::co_spawn(io, keepAlive(c), asio::detached);
    asio::co_spawn(io, reader(c), asio::detached);
    if (opts.reconnect) {
      if (wantReconnect) resubscribe(c);
      wantReconnect = true;
    }
    tellWatchers(true);
    if (opts.onConnect) {
      auto handler = opts.onConnect;
      if (!runTask([handler](Client& client) { handler(client); })) {
        lost(c, base::Error("cannot start the on-connect task"));
        pending.token()->complete(networkError(base::Error("cannot start a task")));
        co_return;
      }
    }
    pending.token()->complete({});
  }

  // The connection of generation gen while it is open, else nullptr.
  ConnPtr current(std::uint64_t gen) const {
    if (state != State::kConnected || !conn || conn->generation != gen) return nullptr;
    return conn;
  }

  void publish(std::uint64_t gen, std::string topic, int qos, bool retained,
               std::string payload, Pending pending) {
    auto c = current(gen);
    if (!c) {
      pending.token()->complete(base::Error("not connected"));
      return;
    }
    std::uint16_t id = qos > 0 ? c->nextId() : 0;
    if (qos > 0 && id == 0) {
      pending.token()->complete(base::Error("no free packet identifier"));
      return;
    }
    // A small payload is copied behind its head, a large one is sent from its own string.
    bool inlinePayload = payload.size() <= kInlinePayloadBytes;
    auto bytes = codec::encodePublishHead(topic, payload.size(), qos, retained, id, false,
                                          inlinePayload ? payload.size() : 0);
    if (!bytes) {
      pending.token()->complete(bytes.error());
      return;
    }
    if (inlinePayload) {
      bytes->append(payload);
      payload.clear();
    }
    if (qos > 0) {
      c->inflight[id] = pending.release();
      enqueue(c, std::move(*bytes), nullptr, std::move(payload));
    } else {
      enqueue(c, std::move(*bytes), pending.release(), std::move(payload));
    }
  }

  // Takes the publishes that callers handed over since the last time, in their order.
  void takeSubmitted() {
    std::vector<Submitted> batch;
    {
      std::lock_guard lock(submitMu);
      batch.swap(submitted);
      drainPosted = false;
    }
    for (auto& p : batch) {
      publish(p.gen, std::move(p.topic), p.qos, p.retained, std::move(p.payload),
              std::move(p.pending));
    }
  }

  void subscribe(std::uint64_t gen, std::string topic, int qos, MessageHandler handler,
                 Pending pending) {
    auto c = current(gen);
    if (!c) {
      pending.token()->complete(base::Error("not connected"));
      return;
    }
    std::uint16_t id = c->nextId();
    if (id == 0) {
      pending.token()->complete(base::Error("no free packet identifier"));
      return;
    }
    auto bytes = codec::encodeSubscribe(id, topic, qos);
    if (!bytes) {
      pending.token()->complete(bytes.error());
      return;
    }
    auto route = std::find_if(routes.begin(), routes.end(),
                              [&](const auto& r) { return r.first == topic; });
    if (route != routes.end()) {
      route->second = std::move(handler);
    } else {
      routes.emplace_back(topic, std::move(handler));
    }
    routeQos[topic] = qos;
    c->subscribes[id] = pending.release();
    enqueue(c, std::move(*bytes));
  }

  asio::awaitable<void> disconnectSequence(ConnPtr c, std::chrono::milliseconds quiesce,
                                           Pending pending) {
    auto until = Clock::now() + quiesce;
    // Looked at often at first (a short-lived process waits here for its last acknowledgement
    // and for the broker's end of the connection), then every 2 ms.
    Clock::duration step = std::chrono::microseconds(50);
    auto pause = [&step]() {
      const Clock::duration now = step;
      step = std::min<Clock::duration>(step * 2, std::chrono::milliseconds(2));
      return sleepFor(now);
    };
    while (!c->closed && Clock::now() < until &&
           (!c->inflight.empty() || !c->out.empty() || c->writing || c->runningHandlers > 0)) {
      co_await pause();
    }
    if (!c->closed) {
      c->disconnecting = true;
      enqueue(c, codec::encodeDisconnect());
      auto writeUntil = Clock::now() + std::chrono::seconds(2);
      step = std::chrono::microseconds(50);
      while (!c->closed && (c->writing || !c->out.empty()) && Clock::now() < writeUntil) {
        co_await pause();
      }
    }
    if (!c->closed) {
      // Wait for the broker to close its side, so our close cannot overtake the DISCONNECT.
      asio::steady_timer guard(io, std::chrono::seconds(2));
      guard.async_wait([c](boost::system::error_code ec) {
        if (!ec) c->stream->close();
      });
      co_await c->stream->finish();
      auto readUntil = Clock::now() + std::chrono::seconds(2);
      step = std::chrono::microseconds(50);
      while (!c->readerDone && !c->closed && Clock::now() < readUntil) co_await pause();
      guard.cancel();
    }
    closeConnection(c, base::Error("disconnected"), false);
    if (conn == c) conn.reset();
    if (state == State::kDisconnecting) state = State::kIdle;
    pending.token()->complete({});
  }

  void disconnect(std::chrono::milliseconds quiesce, Pending pending) {
    wantReconnect = false;
    if (state == State::kConnecting) {
      state = State::kIdle;
      if (connectAborter) connectAborter->fire();
      pending.token()->complete({});
      return;
    }
    if (state != State::kConnected || !conn) {
      pending.token()->complete({});
      return;
    }
    state = State::kDisconnecting;
    connected = false;
    auto c = conn;
    c->disconnecting = true;
    asio::co_spawn(io, disconnectSequence(c, quiesce, std::move(pending)), asio::detached);
  }

  // Closes everything and stops the io thread; tasks other than the caller's are joined. Never
  // runs on the io thread: no code of the client's users runs there.
  void shutdown() {
    stopped = true;
    if (ioThread.joinable()) {
      asio::post(io, [this] {
        state = State::kIdle;
        if (connectAborter) connectAborter->fire();
        if (conn) {
          conn->disconnecting = true;
          closeConnection(conn, base::Error("client closed"), false);
        }
        io.stop();
      });
      work.reset();
      ioThread.join();
    }
    tasks.joinAll();
    handlerPool.stop();
  }
};

Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // Made now, so its exit hook is in place before any task of this client can be handed to it;
  // made first while the program exits, the hook would run too late to join that task.
  Reaper::instance();
  impl_->start();
}

Client::~Client() { impl_->shutdown(); }

std::shared_ptr<Token> Client::connect() {
  {
    std::lock_guard lock(impl_->ownerMu);
    impl_->owner = weak_from_this();
  }
  if (!impl_->url) return failed(base::Error("no servers defined to connect to"));
  auto t = std::make_shared<TokenImpl>();
  asio::post(impl_->io, [impl = impl_.get(), p = Pending(t)]() mutable {
    if (impl->state != Impl::State::kIdle) {
      p.token()->complete(networkError(base::Error("already connected or connecting")));
      return;
    }
    impl->state = Impl::State::kConnecting;
    asio::co_spawn(impl->io, impl->connectAttempt(std::move(p)), asio::detached);
  });
  return t;
}

std::shared_ptr<Token> Client::publish(std::string topic, int qos, bool retained,
                                       std::string payload) {
  std::uint64_t gen = impl_->liveGeneration;
  if (!impl_->connected) return failed(base::Error("not connected"));
  auto t = std::make_shared<TokenImpl>();
  std::lock_guard lock(impl_->submitMu);
  impl_->submitted.push_back(
      {gen, std::move(topic), qos, retained, std::move(payload), Pending(t)});
  if (!impl_->drainPosted) {
    // Posted under the lock, so that whatever this caller posts next (a subscribe, a
    // disconnect) runs after the publishes it made before.
    impl_->drainPosted = true;
    asio::post(impl_->io, [impl = impl_.get()] { impl->takeSubmitted(); });
  }
  return t;
}

std::shared_ptr<Token> Client::subscribe(std::string topic, int qos, MessageHandler handler) {
  std::uint64_t gen = impl_->liveGeneration;
  if (!impl_->connected) return failed(base::Error("not connected"));
  auto t = std::make_shared<TokenImpl>();
  asio::post(impl_->io, [impl = impl_.get(), gen, topic = std::move(topic), qos,
                         handler = std::move(handler), p = Pending(t)]() mutable {
    impl->subscribe(gen, std::move(topic), qos, std::move(handler), std::move(p));
  });
  return t;
}

bool Client::isConnected() const { return impl_->connected; }

bool Client::deliversInOrder() const {
  return impl_->opts.orderedDelivery;
}

std::uint64_t Client::watch(std::function<void(bool up)> watcher) {
  std::lock_guard lock(impl_->watchMu);
  const std::uint64_t id = ++impl_->nextWatcher;
  impl_->watchers.emplace(id, std::move(watcher));
  return id;
}

void Client::unwatch(std::uint64_t id) {
  {
    std::lock_guard lock(impl_->watchMu);
    impl_->watchers.erase(id);
  }
  // A call that copied the watcher before the erase may still be running: wait for the io
  // thread to pass a point after it.
  if (std::this_thread::get_id() == impl_->ioThreadId || impl_->stopped) return;
  auto t = std::make_shared<TokenImpl>();
  asio::post(impl_->io, [t] { t->complete({}); });
  t->waitFor(std::chrono::seconds(5));
}

void Client::disconnect(std::chrono::milliseconds quiesce) {
  if (impl_->stopped) return;
  auto t = std::make_shared<TokenImpl>();
  asio::post(impl_->io, [impl = impl_.get(), quiesce, p = Pending(t)]() mutable {
    impl->disconnect(quiesce, std::move(p));
  });
  t->wait();
}

}  // namespace mqtt
