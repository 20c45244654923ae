// The connect sequence: the connection opened (lookup, dial, proxy, TLS, WebSocket), CONNECT
// and its CONNACK with the refusals it can carry, the one fall-back to 3.1, and the reconnects
// after a lost connection with their new subscriptions.
#include "mqtt/client_impl.h"

namespace mqtt {

const base::Error kErrUnacceptableProtocolVersion("unacceptable protocol version");
const base::Error kErrIdentifierRejected("identifier rejected");
const base::Error kErrServerUnavailable("server Unavailable");
const base::Error kErrBadUserNameOrPassword("bad user name or password");
const base::Error kErrNotAuthorized("not Authorized");

namespace detail {

base::Error networkError(const base::Error& reason) {
  return base::wrap("network Error : %w", reason);
}

base::Error connackError(std::uint8_t code) {
  switch (code) {
    case 1:
      return kErrUnacceptableProtocolVersion;
    case 2:
      return kErrIdentifierRejected;
    case 3:
      return kErrServerUnavailable;
    case 4:
      return kErrBadUserNameOrPassword;
    case 5:
      return kErrNotAuthorized;
    default:
      return networkError(base::errorf("CONNACK with unknown return code %d", code));
  }
}

// A WebSocket close before CONNACK: some brokers (RabbitMQ's Web MQTT) refuse a login that way
// instead of with a CONNACK. The broker's code and reason go into the text, rendered; a reason
// that names a refused login counts as that refusal, nothing else is read into it.
base::Error closedBeforeConnack(const PeerClose& pc) {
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

}  // namespace detail

asio::awaitable<void> Client::Impl::reconnectLoop() {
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
void Client::Impl::resubscribe(const ConnPtr& c) {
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

codec::ConnectFields Client::Impl::connectFields(int level) const {
  codec::ConnectFields f;
  f.level = level;
  f.clientId = opts.clientId;
  f.cleanSession = opts.cleanSession;
  f.keepAliveSeconds =
      static_cast<std::uint16_t>(std::clamp<std::int64_t>(opts.keepAlive.count(), 0, 65535));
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
asio::awaitable<Client::Impl::TryOutcome> Client::Impl::tryConnect(int level) {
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
                          &kErrServerUnavailable, &kErrBadUserNameOrPassword, &kErrNotAuthorized}) {
      refusal = refusal || base::is(*failure, *e);
    }
    if (!gotConnack && !refusal) result.mayFallBack = true;
    result.error = refusal ? *failure : networkError(*failure);
    co_return result;
  }
  result.conn = std::move(c);
  co_return result;
}

asio::awaitable<void> Client::Impl::connectAttempt(Pending pending) {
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

}  // namespace mqtt
