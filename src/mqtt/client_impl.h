// The client's parts, shared by its files: the tokens, one connection's state, and Client::Impl,
// whose functions live in client.cc (the facade: publishing, subscribing, disconnecting, the
// end), connection.cc (the reader, the writer, the keep-alive, the delivery of received
// messages), connect.cc (the connect sequence, its CONNACK errors, the reconnects) and the
// threads of tasks and handlers in tasks.h. Private to src/mqtt.
#pragma once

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
#include "mqtt/client.h"
#include "mqtt/codec.h"
#include "mqtt/tasks.h"
#include "mqtt/transport.h"
#include "mqtt/url.h"
#include "platform/sysinfo.h"

namespace mqtt {
namespace detail {

using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

class TokenImpl final : public Token {
 public:
  void complete(base::Status st, std::optional<std::uint8_t> code = std::nullopt) {
    std::function<void(const base::Status&)> then;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      status_ = std::move(st);
      code_ = code;
      then.swap(then_);
    }
    cv_.notify_all();
    if (then) then(status_);  // status_ is fixed once done_
  }
  // fn(outcome) once the token completes, on the thread that completes it; before this returns
  // when it has completed already.
  void then(std::function<void(const base::Status&)> fn) {
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        then_ = std::move(fn);
        return;
      }
    }
    fn(status_);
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
  std::function<void(const base::Status&)> then_;
};

using TokenPtr = std::shared_ptr<TokenImpl>;

inline TokenPtr failed(base::Error err) {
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

base::Error networkError(const base::Error& reason);
base::Error connackError(std::uint8_t code);
// A WebSocket close before CONNACK, as the error of the connect.
base::Error closedBeforeConnack(const PeerClose& pc);
std::string readFailure(const boost::system::error_code& ec);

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

inline asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}

}  // namespace detail

using namespace detail;  // NOLINT: the client's own parts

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
  bool wantReconnect = false;           // with opts.reconnect: since an accepted connect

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
  bool runTask(std::function<void(Client&)> fn);

  // Ends connection c: it is closed before anyone hears of it. Tokens waiting on it fail with
  // err; the lost handler runs unless the end was ours.
  void closeConnection(const ConnPtr& c, const base::Error& err, bool report);

  asio::awaitable<void> reconnectLoop();

  // After a reconnect: every filter subscribed before, on the new connection, first thing.
  void resubscribe(const ConnPtr& c);

  void lost(const ConnPtr& c, const base::Error& err) { closeConnection(c, err, true); }

  void enqueue(const ConnPtr& c, std::string bytes, TokenPtr doneWhenWritten = nullptr,
               std::string payload = {});

  asio::awaitable<void> writer(ConnPtr c);

  asio::awaitable<void> reader(ConnPtr c);

  enum class Drained { kNeedBytes, kHandlersFull, kClosed };

  // Handles every complete packet buffered, unless the handlers in flight reach their bound.
  Drained drainPackets(const ConnPtr& c);

  void handle(const ConnPtr& c, codec::Packet&& packet);

  void deliver(const ConnPtr& c, codec::Publish&& pub);

  // Runs the handlers of one message, then has the io thread acknowledge it.
  void handle(const Delivery& d);

  // The one task of ordered delivery: takes the messages in their order of arrival until none
  // is left; the next message starts it anew.
  void runOrdered();

  asio::awaitable<void> keepAlive(ConnPtr c);

  struct TryOutcome {
    ConnPtr conn;                      // accepted
    std::optional<base::Error> error;  // otherwise
    bool opened = false;               // the connection opened
    // A broker that does not speak 3.1.1 answers with CONNACK 1 or hangs up without one; any
    // other refusal is its answer to the login itself and stands.
    bool mayFallBack = false;
  };

  codec::ConnectFields connectFields(int level) const;

  // One connection and CONNECT at the given level, within the connect time-out.
  asio::awaitable<TryOutcome> tryConnect(int level);

  asio::awaitable<void> connectAttempt(Pending pending);

  // The connection of generation gen while it is open, else nullptr.
  ConnPtr current(std::uint64_t gen) const {
    if (state != State::kConnected || !conn || conn->generation != gen) return nullptr;
    return conn;
  }

  void publish(std::uint64_t gen, std::string topic, int qos, bool retained, std::string payload,
               Pending pending);

  // Takes the publishes that callers handed over since the last time, in their order.
  void takeSubmitted();

  void subscribe(std::uint64_t gen, std::string topic, int qos, MessageHandler handler,
                 Pending pending);

  asio::awaitable<void> disconnectSequence(ConnPtr c, std::chrono::milliseconds quiesce,
                                           Pending pending);

  void disconnect(std::chrono::milliseconds quiesce, Pending pending);

  // Closes everything and stops the io thread; tasks other than the caller's are joined. Never
  // runs on the io thread: no code of the client's users runs there.
  void shutdown();
};

}  // namespace mqtt
