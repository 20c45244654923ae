#include "console/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <thread>

#include "base/format.h"
#include "console/access.h"
#include "console/assets.h"
#include "console/json.h"

namespace console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The page sends small requests; a whole 1 MiB output may wait for a slow page, a little more
// and the page is taken to be gone.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// A page's first message holds a token or a key and little else.
constexpr std::size_t kMaxAuthBytes = 1024;
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

template <class Body>
void secure(http::response<Body>& res) {
  res.set(http::field::server, "tova-ctl");
  // Scripts, styles and connections only from this server: even if a text ever got into the page
  // as markup, it could not run a script of its own.
  res.set("Content-Security-Policy", "default-src 'self'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
}

http::response<http::string_body> textResponse(http::status status, unsigned version,
                                               std::string text) {
  http::response<http::string_body> res{status, version};
  secure(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text) + "\n";
  res.prepare_payload();
  return res;
}

}  // namespace

class WsSession;

// A connection that may be closed to make room for others.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void drop() = 0;
};

// One open connection's place in the count, passed on from the HTTP session to the WebSocket
// session with the socket. Only on the server's thread.
class Slot {
 public:
  explicit Slot(Server::Impl& server);
  Slot(Slot&& o) noexcept : server_(std::exchange(o.server_, nullptr)), id_(o.id_) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot();
  // Until admitted, the connection may be dropped when room is needed.
  void waiting(std::weak_ptr<Connection> c);
  void admitted();

 private:
  Server::Impl* server_;
  std::uint64_t id_;
};

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        acceptor(ioc),
        pause(ioc),
        gate(options.token, options.linkKey, "", 0) {}

  void accept();
  void add(const std::shared_ptr<WsSession>& s);
  void remove(SessionId id) { sessions.erase(id); }
  // Closes the oldest connection not admitted; false when there is none.
  bool dropOldestWaiting();

  ServerOptions options;
  // Before the io_context: the sessions that its end destroys still count themselves out.
  std::size_t open = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> waiting;  // oldest first
  std::uint64_t nextSlot = 1;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  Gate gate;
  unsigned short port = 0;
  std::shared_ptr<PageHandler> handler;
  std::map<SessionId, std::weak_ptr<WsSession>> sessions;
  SessionId nextSession = 1;
  std::thread thread;
  bool stopped = false;
};

Slot::Slot(Server::Impl& server) : server_(&server), id_(server.nextSlot++) {
  ++server.open;
}

Slot::~Slot() {
  if (server_ == nullptr) return;
  --server_->open;
  server_->waiting.erase(id_);
}

void Slot::waiting(std::weak_ptr<Connection> c) {
  server_->waiting[id_] = std::move(c);
}

void Slot::admitted() {
  server_->waiting.erase(id_);
}

class WsSession : public Connection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::Impl& server, beast::tcp_stream stream, Slot slot, SessionId id)
      : server_(server),
        ws_(std::move(stream)),
        slot_(std::move(slot)),
        id_(id),
        authWait_(ws_.get_executor()) {}

  void accept(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    slot_.waiting(weak_from_this());
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tova-ctl"); }));
    ws_.read_message_max(kMaxAuthBytes);
    // The handshake and the page's first message, together within the time of a request.
    authWait_.expires_after(kWaitForRequest);
    authWait_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->admitted_) self->close();
    });
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->close();
        return;
      }
      self->read();
    });
  }

  void drop() override { close(); }

  void send(std::string message) {
    if (closing_) return;
    queuedBytes_ += message.size();
    if (queuedBytes_ > kMaxQueuedBytes) {
      close();
      return;
    }
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) write();
  }

  void close() {
    if (closing_) return;
    closing_ = true;
    authWait_.cancel();
    server_.remove(id_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  SessionId id() const { return id_; }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->admitted_) {
        self->admit(text);
        return;
      }
      if (self->ws_.got_text() && self->server_.handler) {
        self->server_.handler->message(self->id_, text);
      }
      self->read();
    });
  }

  // The first message: {"t":"auth", "key":K} or {"t":"auth", "token":T}. Before it, nothing of
  // the console reaches this connection.
  void admit(const std::string& text) {
    auto req = readPageRequest(text);
    Admission a;
    if (req && req->t == "auth") {
      a = server_.gate.admit(req->token, req->key);
    } else {
      a.text = "the first message must be auth";
    }
    if (!a.ok) {
      send(JsonObject().str("t", "denied").str("text", a.text).done());
      closeAfterWrites_ = true;
      return;
    }
    admitted_ = true;
    authWait_.cancel();
    slot_.admitted();
    ws_.read_message_max(kMaxRequestBytes);
    send(JsonObject().str("t", "key").str("key", a.key).done());
    server_.add(shared_from_this());
    read();
  }

  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->close();
                        return;
                      }
                      self->queuedBytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) {
                        self->write();
                      } else if (self->closeAfterWrites_) {
                        self->closeGracefully();
                      }
                    });
  }

  void closeGracefully() {
    if (closing_) return;
    ws_.async_close(websocket::close_code::policy_error,
                    [self = shared_from_this()](beast::error_code) { self->close(); });
  }

  Server::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  Slot slot_;
  SessionId id_;
  asio::steady_timer authWait_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool admitted_ = false;
  bool closeAfterWrites_ = false;
  bool closing_ = false;
};

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), slot_(server) {}

  void start() {
    slot_.waiting(weak_from_this());
    read();
  }

  void drop() override {
    dropped_ = true;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  void read() {
    if (dropped_) return;
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(kMaxRequestBytes);
    // Every request whole within a few seconds; a connection that sends none is closed.
    stream_.expires_after(kWaitForRequest);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      shutdown();
      return;
    }
    if (ec) {
      // Whatever was malformed, the answer is a status and a line, then the connection ends.
      reply(textResponse(http::status::bad_request, 11, "bad request"), true);
      return;
    }
    http::request<http::string_body> req = parser_->release();
    RequestFacts facts;
    facts.method = req.method_string();
    facts.target = req.target();
    facts.host = req[http::field::host];
    facts.origin = req[http::field::origin];
    facts.authorization = req[http::field::authorization];
    facts.upgrade = websocket::is_upgrade(req);
    const Decision d = server_.gate.decide(facts);
    switch (d.kind) {
      case Decision::kRefuse:
        reply(textResponse(static_cast<http::status>(d.status), req.version(), d.text), true);
        return;
      case Decision::kLink:
        reply(textResponse(http::status::ok, req.version(), linkFor(server_.gate.newToken())),
              true);
        return;
      case Decision::kUpgrade: {
        auto ws = std::make_shared<WsSession>(server_, std::move(stream_), std::move(slot_),
                                              server_.nextSession++);
        ws->accept(std::move(req));
        return;
      }
      case Decision::kServe:
        break;
    }
    const Asset* asset = findAsset(d.path);
    if (asset == nullptr) {
      reply(textResponse(http::status::not_found, req.version(), "not found"), !req.keep_alive());
      return;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    secure(res);
    res.set(http::field::content_type, asset->contentType);
    res.body() = std::string(asset->body());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    reply(std::move(res), !req.keep_alive());
  }

  void reply(http::response<http::string_body> res, bool close) {
    if (close) res.keep_alive(false);
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *sp,
                      [self = shared_from_this(), sp, close](beast::error_code ec, std::size_t) {
                        if (ec || close) {
                          self->shutdown();
                          return;
                        }
                        self->read();
                      });
  }

  void shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::string linkFor(const std::string& token) const {
    return "http://" + server_.gate.hostAddress() + ":" + std::to_string(server_.port) +
           "/#token=" + token;
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool dropped_ = false;
};

bool Server::Impl::dropOldestWaiting() {
  while (!waiting.empty()) {
    auto weak = waiting.begin()->second;
    waiting.erase(waiting.begin());
    if (auto c = weak.lock()) {
      c->drop();
      return true;
    }
  }
  return false;
}

void Server::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of file descriptors (or memory): the connection waits in the queue, and trying again
      // at once would only spin. A few connections not admitted go, and after a pause the next
      // one is taken.
      for (int i = 0; i < 8 && dropOldestWaiting(); ++i) {
      }
      pause.expires_after(std::chrono::milliseconds(20));
      pause.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // Full: the oldest connection not admitted makes room; where every one is a page of the
    // operator, the new connection is closed at once.
    if (open >= kMaxConnections && !dropOldestWaiting()) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(*this, std::move(socket))->start();
    }
    accept();
  });
}

void Server::Impl::add(const std::shared_ptr<WsSession>& s) {
  sessions[s->id()] = s;
  if (handler) handler->opened(s->id());
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
}

base::Result<std::unique_ptr<Server>> Server::listen(ServerOptions options) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return base::errorf("--listen: %q is not an IP address", options.address);
  auto impl = std::make_unique<Impl>(std::move(options));
  const tcp::endpoint ep(address, impl->options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::errorf("cannot listen on %s: %s",
                        ep.address().to_string() + ":" + std::to_string(ep.port()), ec.message());
  }
  impl->port = impl->acceptor.local_endpoint().port();
  const auto bound = impl->acceptor.local_endpoint().address();
  impl->gate = Gate(impl->options.token, impl->options.linkKey,
                    bound.is_v6() ? "[" + bound.to_string() + "]" : bound.to_string(), impl->port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

boost::asio::any_io_executor Server::executor() {
  return impl_->ioc.get_executor();
}

unsigned short Server::port() const {
  return impl_->port;
}

std::string Server::hostAddress() const {
  return impl_->gate.hostAddress();
}

std::string Server::url() const {
  return "http://" + hostAddress() + ":" + std::to_string(impl_->port) +
         "/#token=" + impl_->options.token;
}

void Server::start(std::shared_ptr<PageHandler> handler) {
  impl_->handler = std::move(handler);
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->thread.joinable()) {
    asio::post(impl_->ioc, [this] {
      beast::error_code ignored;
      impl_->acceptor.close(ignored);
      impl_->pause.cancel();
      while (impl_->dropOldestWaiting()) {
      }
      auto sessions = impl_->sessions;
      for (auto& [id, weak] : sessions) {
        if (auto s = weak.lock()) s->close();
      }
      impl_->ioc.stop();
    });
    impl_->thread.join();
  }
  // Handlers still queued hold the sessions and the hub; they go now, on this thread.
  impl_->handler.reset();
}

void Server::toAll(std::string message) {
  auto sessions = impl_->sessions;
  for (auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) s->send(message);
  }
}

void Server::toOne(SessionId session, std::string message) {
  const auto it = impl_->sessions.find(session);
  if (it == impl_->sessions.end()) return;
  if (auto s = it->second.lock()) s->send(std::move(message));
}

base::Result<std::string> askForLink(const std::string& host, const std::string& linkKey,
                                     std::chrono::milliseconds timeout) {
  const auto colon = host.rfind(':');
  if (colon == std::string::npos) return base::errorf("%q: no port", host);
  std::string address = host.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[')
    address = address.substr(1, address.size() - 2);
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  unsigned port = 0;
  try {
    port = static_cast<unsigned>(std::stoul(host.substr(colon + 1)));
  } catch (const std::exception&) {
    ec = asio::error::invalid_argument;
  }
  if (ec || port == 0 || port > 65535) return base::errorf("%q: not ADDRESS:PORT", host);

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> req{http::verb::post, "/link", 11};
  req.set(http::field::host, host);
  req.set(http::field::authorization, "Bearer " + linkKey);
  req.keep_alive(false);
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  beast::error_code failed;
  stream.expires_after(timeout);
  stream.async_connect(
      tcp::endpoint(ip, static_cast<unsigned short>(port)), [&](beast::error_code e) {
        if (e) {
          failed = e;
          return;
        }
        http::async_write(stream, req, [&](beast::error_code e2, std::size_t) {
          if (e2) {
            failed = e2;
            return;
          }
          http::async_read(stream, buf, res,
                           [&](beast::error_code e3, std::size_t) { failed = e3; });
        });
      });
  ioc.run();
  if (failed == beast::error::timeout) return base::errorf("%s: no answer in time", host);
  if (failed) return base::errorf("%s: %s", host, failed.message());
  std::string body = res.body();
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (res.result() != http::status::ok) {
    return base::errorf("%s: %d %s", host, res.result_int(), body.substr(0, 200));
  }
  return body;
}

}  // namespace console
