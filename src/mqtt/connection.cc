// One open connection: the writer that batches what is queued, the reader with its back-pressure
// on the handlers in flight, the packets it hands out, the delivery of received messages to
// their handlers, and the keep-alive.
#include "mqtt/client_impl.h"

namespace mqtt {

namespace detail {

std::string readFailure(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == boost::beast::websocket::error::closed) {
    return "connection closed by the broker";
  }
  return ec.message();
}

}  // namespace detail

// Ends connection c: it is closed before anyone hears of it. Tokens waiting on it fail with
// err; the lost handler runs unless the end was ours.
void Client::Impl::closeConnection(const ConnPtr& c, const base::Error& err, bool report) {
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

void Client::Impl::enqueue(const ConnPtr& c, std::string bytes, TokenPtr doneWhenWritten,
                           std::string payload) {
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

asio::awaitable<void> Client::Impl::writer(ConnPtr c) {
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

asio::awaitable<void> Client::Impl::reader(ConnPtr c) {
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

// Handles every complete packet buffered, unless the handlers in flight reach their bound.
Client::Impl::Drained Client::Impl::drainPackets(const ConnPtr& c) {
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

void Client::Impl::handle(const ConnPtr& c, codec::Packet&& packet) {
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

void Client::Impl::deliver(const ConnPtr& c, codec::Publish&& pub) {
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
void Client::Impl::handle(const Delivery& d) {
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
void Client::Impl::runOrdered() {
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

asio::awaitable<void> Client::Impl::keepAlive(ConnPtr c) {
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

}  // namespace mqtt
