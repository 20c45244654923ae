#include "mqtt/client.h"

#include "mqtt/client_impl.h"

namespace mqtt {

// Runs fn(client) on a task of its own while the client still exists.
bool Client::Impl::runTask(std::function<void(Client&)> fn) {
  auto self = shared_from_this();
  return tasks.spawn([self, fn = std::move(fn)] {
    if (auto client = self->lockOwner()) fn(*client);
  });
}

void Client::Impl::publish(std::uint64_t gen, std::string topic, int qos, bool retained,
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
void Client::Impl::takeSubmitted() {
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

void Client::Impl::subscribe(std::uint64_t gen, std::string topic, int qos, MessageHandler handler,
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
  auto route =
      std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.first == topic; });
  if (route != routes.end()) {
    route->second = std::move(handler);
  } else {
    routes.emplace_back(topic, std::move(handler));
  }
  routeQos[topic] = qos;
  c->subscribes[id] = pending.release();
  enqueue(c, std::move(*bytes));
}

asio::awaitable<void> Client::Impl::disconnectSequence(ConnPtr c, std::chrono::milliseconds quiesce,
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

void Client::Impl::disconnect(std::chrono::milliseconds quiesce, Pending pending) {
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
void Client::Impl::shutdown() {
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

Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // Made now, so its exit hook is in place before any task of this client can be handed to it;
  // made first while the program exits, the hook would run too late to join that task.
  Reaper::instance();
  impl_->start();
}

Client::~Client() {
  impl_->shutdown();
}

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
  return publish(std::move(topic), qos, retained, std::move(payload), nullptr);
}

std::shared_ptr<Token> Client::publish(std::string topic, int qos, bool retained,
                                       std::string payload,
                                       std::function<void(const base::Status&)> done) {
  std::uint64_t gen = impl_->liveGeneration;
  if (!impl_->connected) {
    auto t = failed(base::Error("not connected"));
    if (done) t->then(std::move(done));
    return t;
  }
  auto t = std::make_shared<TokenImpl>();
  if (done) t->then(std::move(done));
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

bool Client::isConnected() const {
  return impl_->connected;
}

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
