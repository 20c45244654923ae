#include "console/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <thread>

#include "base/format.h"
#include "console/access.h"
#include "console/assets.h"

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

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)), acceptor(ioc), gate(options.token, options.secret, 0) {}

  void accept();
  void add(const std::shared_ptr<WsSession>& s);
  void remove(SessionId id) { sessions.erase(id); }

  ServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  Gate gate;
  unsigned short port = 0;
  std::shared_ptr<PageHandler> handler;
  std::map<SessionId, std::weak_ptr<WsSession>> sessions;
  SessionId nextSession = 1;
  std::thread thread;
  bool stopped = false;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::Impl& server, beast::tcp_stream stream, SessionId id)
      : server_(server), ws_(std::move(stream)), id_(id) {}

  void accept(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tova-ctl"); }));
    ws_.read_message_max(kMaxRequestBytes);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->server_.add(self);
      self->read();
    });
  }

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
      if (self->ws_.got_text() && self->server_.handler) {
        const std::string text = beast::buffers_to_string(self->buffer_.data());
        self->server_.handler->message(self->id_, text);
      }
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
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
                      if (!self->queue_.empty()) self->write();
                    });
  }

  Server::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  SessionId id_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool closing_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(kMaxRequestBytes);
    stream_.expires_after(std::chrono::seconds(30));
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
    facts.cookie = req[http::field::cookie];
    facts.origin = req[http::field::origin];
    facts.upgrade = websocket::is_upgrade(req);
    const Decision d = server_.gate.decide(facts);
    switch (d.kind) {
      case Decision::kRefuse:
        reply(textResponse(static_cast<http::status>(d.status), req.version(), d.text), true);
        return;
      case Decision::kLogin: {
        http::response<http::string_body> res{http::status::see_other, req.version()};
        secure(res);
        res.set(http::field::location, "/");
        res.set(http::field::set_cookie, server_.gate.setCookieHeader());
        res.prepare_payload();
        reply(std::move(res), !req.keep_alive());
        return;
      }
      case Decision::kUpgrade: {
        auto ws = std::make_shared<WsSession>(server_, std::move(stream_), server_.nextSession++);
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

  Server::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void Server::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(*this, std::move(socket))->read();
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
  impl->gate = Gate(impl->options.token, impl->options.secret, impl->port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

boost::asio::any_io_executor Server::executor() {
  return impl_->ioc.get_executor();
}

unsigned short Server::port() const {
  return impl_->port;
}

std::string Server::url() const {
  const auto address = impl_->acceptor.local_endpoint().address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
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

}  // namespace console
