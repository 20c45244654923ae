#include "console/team_server.h"

#include <openssl/crypto.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <thread>

#include "base/executor.h"
#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "console/access.h"
#include "console/assets.h"
#include "console/json.h"
#include "control/login.h"
#include "control/password.h"

namespace console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t kMaxOpen = 1024;
constexpr std::size_t kMaxApiBody = 8 * 1024;
constexpr std::size_t kMaxPageMessage = 64 * 1024;
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxPending = 1000;
constexpr auto kWait = std::chrono::seconds(5);
// Between the password and the code.
constexpr auto kPendingFor = std::chrono::minutes(5);
// How often the sessions' operators are read anew from the store.
constexpr auto kRefreshEvery = std::chrono::seconds(5);

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The value of the cookie name in a Cookie header, empty when none.
std::string cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// What the API's POSTs carry; members a request does not use stay empty.
struct Form {
  std::string name, password, code, display, role, op;
  std::vector<std::string> agents;
};

// Reads the JSON body, then wipes it and the parser's memory: it may hold a password or code.
// Boost.JSON directly (compiled once in base/json_tree) rather than base::json::read, for the
// memory of its own that can be wiped.
base::Result<Form> readForm(std::string& body) {
  namespace json = boost::json;
  Form f;
  std::string error;
  if (body.size() > kMaxApiBody) {
    error = "request too large";
  } else {
    alignas(16) unsigned char arena[4 * kMaxApiBody];
    {
      json::monotonic_resource mr(arena, sizeof arena);
      boost::system::error_code ec;
      json::value v = json::parse(json::string_view(body.data(), body.size()), ec, &mr);
      if (ec || !v.is_object()) {
        error = "the request is not a JSON object";
      } else {
        const json::object& o = v.as_object();
        auto str = [&](const char* k, std::string& out) {
          const json::value* m = o.if_contains(k);
          if (m == nullptr || m->is_null()) return;
          if (!m->is_string()) {
            error = std::string(k) + ": not a string";
            return;
          }
          out.assign(m->as_string().data(), m->as_string().size());
        };
        str("name", f.name);
        str("password", f.password);
        str("code", f.code);
        str("display", f.display);
        str("role", f.role);
        str("op", f.op);
        if (const json::value* m = o.if_contains("agents"); m != nullptr && m->is_array()) {
          for (const json::value& e : m->as_array()) {
            if (e.is_string()) f.agents.emplace_back(e.as_string().data(), e.as_string().size());
          }
        }
      }
    }
    OPENSSL_cleanse(arena, sizeof arena);
  }
  OPENSSL_cleanse(body.data(), body.size());
  if (!error.empty()) {
    OPENSSL_cleanse(f.password.data(), f.password.size());
    OPENSSL_cleanse(f.code.data(), f.code.size());
    return base::Error(error);
  }
  return f;
}

std::string operatorJson(const control::Operator& op) {
  return JsonObject()
      .str("name", op.name)
      .str("display", op.displayName)
      .str("role", control::roleName(op.role))
      .strings("agents", op.agents)
      .str("twoFactor", op.totpEnabled ? "on" : op.totpSecret.empty() ? "off" : "enrolling")
      .num("recoveryLeft", static_cast<std::int64_t>(op.recoveryHashes.size()))
      .done();
}

Principal principalOf(const control::Operator& op) {
  return Principal{op.name, op.displayName.empty() ? op.name : op.displayName, op.role, op.agents};
}

}  // namespace

// A page's WebSocket, whatever its stream.
class PageConn {
 public:
  virtual ~PageConn() = default;
  virtual void send(std::string message) = 0;
  // Sends a last "denied" with the reason, then closes.
  virtual void end(std::string why) = 0;
  virtual void close() = 0;
};

struct TeamServer::Impl {
  explicit Impl(TeamOptions o)
      : options(std::move(o)),
        tlsContext(ssl::context::tls_server),
        acceptor(ioc),
        sweep(ioc),
        limiter(options.limits),
        auth(*options.store, limiter,
             [] { return static_cast<std::int64_t>(std::time(nullptr)); }),
        worker(base::StopRule::drop) {}

  struct Login {
    std::string token;  // the page's: in localStorage, presented with every request
    Principal who;
    std::string address;
    Clock::time_point last;
  };
  struct Pending {
    std::string name;
    std::string address;
    Clock::time_point until;
    bool enrolling = false;
    std::string qrSvg;
  };
  struct Page {
    std::weak_ptr<PageConn> conn;
    std::string login;  // the session's cookie value
  };

  void accept();
  void sweepLater();
  void refresh();
  void audit(std::string kind, std::string name, std::string address, std::string detail) {
    if (options.audit) options.audit(AuditEvent{std::move(kind), std::move(name),
                                                std::move(address), std::move(detail), nowMs()});
  }
  std::string sessionCookieName() const { return tls ? "__Host-tova_session" : "tova_session"; }
  std::string pendingCookieName() const { return tls ? "__Host-tova_login" : "tova_login"; }
  std::string setCookie(const std::string& name, const std::string& value,
                        std::optional<std::chrono::seconds> maxAge) const {
    std::string c = name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (tls) c += "; Secure";
    if (maxAge) c += "; Max-Age=" + std::to_string(maxAge->count());
    return c;
  }
  bool hostOk(std::string_view host) const {
    if (hostNamesUs(host, hostAddress, port)) return true;
    for (const std::string& n : options.hostNames) {
      if (equalsNoCase(host, n + ":" + std::to_string(port))) return true;
    }
    return false;
  }
  bool originOk(const Request& req) const {
    return equalsNoCase(req[http::field::origin],
                        std::string(tls ? "https://" : "http://") + std::string(req[http::field::host]));
  }
  // The login of the request's cookie, when it has one still in force.
  Login* loginOf(const Request& req, std::string* id = nullptr) {
    const std::string c = cookie(req[http::field::cookie], sessionCookieName());
    if (c.empty()) return nullptr;
    for (auto& [k, l] : logins) {
      if (sameSecret(k, c)) {
        if (id != nullptr) *id = k;
        return &l;
      }
    }
    return nullptr;
  }
  // The login of the cookie and the token of X-Tova-Token together.
  Login* apiLogin(const Request& req, std::string* id = nullptr) {
    Login* l = loginOf(req, id);
    if (l == nullptr || !sameSecret(req["X-Tova-Token"], l->token)) return nullptr;
    l->last = Clock::now();
    return l;
  }
  void endLogin(const std::string& id, const std::string& why) {
    for (auto it = pages.begin(); it != pages.end();) {
      if (it->second.login == id) {
        if (auto c = it->second.conn.lock()) c->end(why);
        it = pages.erase(it);
      } else {
        ++it;
      }
    }
    logins.erase(id);
  }

  // Answers a request (except the WebSocket upgrade), at once or later from the worker.
  void route(Request& req, const std::string& address, std::function<void(Response)> reply);
  void login(Request& req, const std::string& address, std::function<void(Response)> reply);
  void operators(Request& req, const std::string& address, std::function<void(Response)> reply);

  TeamOptions options;
  bool tls = false;
  ssl::context tlsContext;
  std::size_t open = 0;  // before the io_context: sessions its end destroys count themselves out
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer sweep;
  std::string hostAddress;
  unsigned short port = 0;
  control::LoginLimiter limiter;
  control::Authenticator auth;
  std::map<std::string, Login> logins;  // by the cookie's value
  std::map<std::string, Pending> pending;
  std::map<SessionId, Page> pages;
  SessionId nextPage = 1;
  Clock::time_point lastRefresh = Clock::now();
  std::shared_ptr<PageHandler> handler;
  base::SerialExecutor worker;  // the logins' hashing and the store's calls, one at a time
  std::thread thread;
  bool stopped = false;
};

namespace {

template <class Body>
void secure(http::response<Body>& res, bool tls) {
  res.set(http::field::server, "tova-ctl");
  res.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
  if (tls) res.set("Strict-Transport-Security", "max-age=31536000");
}

Response make(http::status status, unsigned version, std::string_view type, std::string body,
              bool tls) {
  Response res{status, version};
  secure(res, tls);
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response jsonError(http::status status, unsigned version, std::string_view text, bool tls) {
  return make(status, version, "application/json", JsonObject().str("error", text).done(), tls);
}

}  // namespace

template <class Stream>
class TeamWs : public PageConn, public std::enable_shared_from_this<TeamWs<Stream>> {
 public:
  TeamWs(TeamServer::Impl& server, Stream stream, SessionId id, std::string login)
      : server_(server), ws_(std::move(stream)), id_(id), login_(std::move(login)),
        authWait_(ws_.get_executor()) {
    ++server_.open;
  }
  ~TeamWs() override { --server_.open; }

  void accept(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "tova-ctl"); }));
    ws_.read_message_max(1024);
    authWait_.expires_after(kWait);
    authWait_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && !self->admitted_) self->close();
    });
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->read();
    });
  }

  void send(std::string message) override {
    if (closing_) return;
    queuedBytes_ += message.size();
    if (queuedBytes_ > kMaxQueuedBytes) return close();
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) write();
  }

  void end(std::string why) override {
    if (closing_) return;
    send(JsonObject().str("t", "denied").str("text", why).done());
    closeAfterWrites_ = true;
  }

  void close() override {
    if (closing_) return;
    closing_ = true;
    authWait_.cancel();
    server_.pages.erase(id_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->admitted_) return self->admit(text);
      auto it = self->server_.logins.find(self->login_);
      if (it == self->server_.logins.end()) return self->end("logged out");
      it->second.last = Clock::now();
      if (self->ws_.got_text() && self->server_.handler) {
        self->server_.handler->message(self->id_, text);
      }
      self->read();
    });
  }

  // The first message: {"t":"auth", "key":TOKEN} with the token of the cookie's login.
  void admit(std::string& text) {
    auto req = readPageRequest(text);
    OPENSSL_cleanse(text.data(), text.size());
    auto it = server_.logins.find(login_);
    if (!req || req->t != "auth" || it == server_.logins.end() ||
        !sameSecret(req->key, it->second.token)) {
      return end("this page is not logged in: log in again");
    }
    admitted_ = true;
    authWait_.cancel();
    it->second.last = Clock::now();
    ws_.read_message_max(kMaxPageMessage);
    send(JsonObject().str("t", "key").str("key", it->second.token).done());
    server_.pages[id_] = TeamServer::Impl::Page{this->weak_from_this(), login_};
    if (server_.handler) server_.handler->opened(id_);
    read();
  }

  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->close();
                      self->queuedBytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) {
                        self->write();
                      } else if (self->closeAfterWrites_) {
                        self->ws_.async_close(websocket::close_code::policy_error,
                                              [self](beast::error_code) { self->close(); });
                      }
                    });
  }

  TeamServer::Impl& server_;
  websocket::stream<Stream> ws_;
  SessionId id_;
  std::string login_;
  asio::steady_timer authWait_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool admitted_ = false;
  bool closeAfterWrites_ = false;
  bool closing_ = false;
};

template <class Stream>
class TeamHttp : public std::enable_shared_from_this<TeamHttp<Stream>> {
 public:
  TeamHttp(TeamServer::Impl& server, Stream stream, std::string address)
      : server_(server), stream_(std::move(stream)), address_(std::move(address)) {
    ++server_.open;
  }
  ~TeamHttp() { --server_.open; }

  void handshake() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kWait);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->closeNow();
                                self->read();
                              });
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(kMaxApiBody);
    beast::get_lowest_layer(stream_).expires_after(kWait);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted) {
        return closeNow();
      }
      return reply(jsonError(http::status::bad_request, 11, "bad request", server_.tls), true);
    }
    Request req = parser_->release();
    if (!server_.hostOk(req[http::field::host])) {
      return reply(jsonError(http::status::misdirected_request, req.version(), "wrong Host",
                             server_.tls),
                   true);
    }
    if (websocket::is_upgrade(req)) {
      std::string id;
      if (req.target() != "/ws" || req.method() != http::verb::get) {
        return reply(jsonError(http::status::not_found, req.version(), "no WebSocket here",
                               server_.tls),
                     true);
      }
      if (!server_.originOk(req)) {
        return reply(jsonError(http::status::forbidden, req.version(), "wrong Origin",
                               server_.tls),
                     true);
      }
      if (server_.loginOf(req, &id) == nullptr) {
        return reply(jsonError(http::status::unauthorized, req.version(), "not logged in",
                               server_.tls),
                     true);
      }
      auto ws = std::make_shared<TeamWs<Stream>>(server_, std::move(stream_),
                                                 server_.nextPage++, id);
      ws->accept(std::move(req));
      return;
    }
    const bool keep = req.keep_alive();
    server_.route(req, address_,
                  [self = this->shared_from_this(), keep](Response res) {
                    self->reply(std::move(res), !keep);
                  });
  }

  void reply(Response res, bool close) {
    res.keep_alive(!close);
    // A login's answer may come after a wait for the others before it: the write has its own time.
    beast::get_lowest_layer(stream_).expires_after(kWait);
    auto sp = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *sp,
                      [self = this->shared_from_this(), sp, close](beast::error_code ec,
                                                                   std::size_t) {
                        if (ec || close) return self->closeNow();
                        self->read();
                      });
  }

  void closeNow() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  TeamServer::Impl& server_;
  Stream stream_;
  std::string address_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void TeamServer::Impl::route(Request& req, const std::string& address,
                             std::function<void(Response)> reply) {
  const unsigned v = req.version();
  std::string_view path = req.target();
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path == "/api/login" || path == "/api/code" || path == "/api/enrol") {
    return login(req, address, std::move(reply));
  }
  if (path == "/api/operators") return operators(req, address, std::move(reply));
  if (path == "/api/me") {
    Login* l = apiLogin(req);
    if (l == nullptr) return reply(jsonError(http::status::unauthorized, v, "not logged in", tls));
    return reply(make(http::status::ok, v, "application/json",
                      JsonObject()
                          .str("name", l->who.name)
                          .str("display", l->who.displayName)
                          .str("role", control::roleName(l->who.role))
                          .strings("agents", l->who.agents)
                          .num("idle", std::chrono::duration_cast<std::chrono::seconds>(
                                           options.idle)
                                           .count())
                          .done(),
                      tls));
  }
  if (path == "/api/logout") {
    std::string id;
    if (req.method() != http::verb::post || !originOk(req)) {
      return reply(jsonError(http::status::forbidden, v, "wrong Origin", tls));
    }
    Login* l = apiLogin(req, &id);
    if (l == nullptr) return reply(jsonError(http::status::unauthorized, v, "not logged in", tls));
    audit("logout", l->who.name, address, "");
    endLogin(id, "logged out");
    Response res = make(http::status::ok, v, "application/json", "{\"ok\":true}", tls);
    res.insert(http::field::set_cookie, setCookie(sessionCookieName(), "", std::chrono::seconds(0)));
    return reply(std::move(res));
  }
  if (path == "/api/qr.svg") {
    const std::string c = cookie(req[http::field::cookie], pendingCookieName());
    const auto it = c.empty() ? pending.end() : pending.find(c);
    if (it == pending.end() || !it->second.enrolling) {
      return reply(jsonError(http::status::not_found, v, "no enrolment", tls));
    }
    return reply(make(http::status::ok, v, "image/svg+xml", it->second.qrSvg, tls));
  }
  if (req.method() != http::verb::get) {
    return reply(jsonError(http::status::method_not_allowed, v, "only GET", tls));
  }
  if (path == "/" || path == "/index.html") {
    if (loginOf(req) == nullptr) path = "/login.html";
  }
  const Asset* asset = findAsset(path);
  if (asset == nullptr) return reply(jsonError(http::status::not_found, v, "not found", tls));
  std::string body(asset->body());
  if (path == "/" || path == "/index.html") {
    // The team's script before the page's own: it hands the page its token and fills the
    // header with the operator.
    const std::string at = "<script src=\"/app.js\"";
    const auto pos = body.find(at);
    body.insert(pos == std::string::npos ? 0 : pos,
                "<link rel=\"stylesheet\" href=\"/team.css\"><script src=\"/team.js\" defer></script>");
  }
  return reply(make(http::status::ok, v, asset->contentType, std::move(body), tls));
}

void TeamServer::Impl::login(Request& req, const std::string& address,
                             std::function<void(Response)> reply) {
  const unsigned v = req.version();
  if (req.method() != http::verb::post) {
    return reply(jsonError(http::status::method_not_allowed, v, "only POST", tls));
  }
  if (!originOk(req) || !req[http::field::content_type].starts_with("application/json")) {
    return reply(jsonError(http::status::forbidden, v, "wrong Origin", tls));
  }
  auto form = readForm(req.body());
  if (!form) return reply(jsonError(http::status::bad_request, v, form.error().text(), tls));
  enum Step { kPassword, kCode, kEnrol } step = req.target().starts_with("/api/code")    ? kCode
                                                : req.target().starts_with("/api/enrol") ? kEnrol
                                                                                         : kPassword;
  std::string pendingId;
  if (step != kPassword) {
    pendingId = cookie(req[http::field::cookie], pendingCookieName());
    const auto it = pendingId.empty() ? pending.end() : pending.find(pendingId);
    if (it == pending.end() || it->second.until < Clock::now() || it->second.address != address ||
        it->second.enrolling != (step == kEnrol)) {
      OPENSSL_cleanse(form->code.data(), form->code.size());
      return reply(jsonError(http::status::unauthorized, v,
                             "the login took too long or began elsewhere: start again", tls));
    }
    form->name = it->second.name;
  }
  auto f = std::make_shared<Form>(std::move(*form));
  auto done = [this, reply, v, address, step, pendingId](
                  base::Result<control::LoginOutcome> out, std::string name,
                  std::optional<control::Enrolment> enrol) {
    if (!out) {
      return reply(jsonError(http::status::internal_server_error, v,
                             "the operators' store: " + base::zeigeZeile(out.error().text()), tls));
    }
    switch (out->kind) {
      case control::LoginOutcome::kLocked:
        audit("login locked", name, address, "");
        return reply(jsonError(http::status::too_many_requests, v,
                               control::lockoutText(out->lockedFor), tls));
      case control::LoginOutcome::kRefused:
        audit("login failed", name, address, step == kPassword ? "password" : "code");
        return reply(jsonError(http::status::unauthorized, v,
                               step == kPassword ? "wrong name or password" : "wrong code", tls));
      case control::LoginOutcome::kEnrol:
      case control::LoginOutcome::kSecondFactor: {
        const bool enrolling = out->kind == control::LoginOutcome::kEnrol;
        if (enrolling && !enrol) {
          return reply(jsonError(http::status::internal_server_error, v,
                                 "the second factor could not be set up", tls));
        }
        if (pending.size() >= kMaxPending) {
          for (auto it = pending.begin(); it != pending.end();) {
            it = it->second.until < Clock::now() ? pending.erase(it) : std::next(it);
          }
          if (pending.size() >= kMaxPending) pending.erase(pending.begin());
        }
        const std::string id = base::randHex(32);
        pending[id] = Pending{name, address, Clock::now() + kPendingFor, enrolling,
                              enrol ? enrol->qrSvg : std::string()};
        JsonObject o;
        o.str("step", enrolling ? "enrol" : "code");
        if (enrolling) o.str("secret", enrol->secretText);
        Response res = make(http::status::ok, v, "application/json", o.done(), tls);
        res.insert(http::field::set_cookie,
                   setCookie(pendingCookieName(), id,
                             std::chrono::duration_cast<std::chrono::seconds>(kPendingFor)));
        return reply(std::move(res));
      }
      case control::LoginOutcome::kIn: {
        pending.erase(pendingId);
        const std::string id = base::randHex(32);
        Login l{base::randHex(32), principalOf(*out->op), address, Clock::now()};
        audit("login", l.who.name, address,
              step == kEnrol                 ? "enrolment"
              : out->recoveryCodesLeft       ? "recovery code"
                                             : "code");
        JsonObject o;
        o.str("step", "in").str("token", l.token).strings("recovery", out->recoveryCodes);
        if (out->recoveryCodesLeft) {
          o.num("recoveryLeft", static_cast<std::int64_t>(*out->recoveryCodesLeft));
        }
        logins[id] = std::move(l);
        Response res = make(http::status::ok, v, "application/json", o.done(), tls);
        res.insert(http::field::set_cookie, setCookie(sessionCookieName(), id, std::nullopt));
        res.insert(http::field::set_cookie, setCookie(pendingCookieName(), "", std::chrono::seconds(0)));
        return reply(std::move(res));
      }
    }
  };
  const bool posted = worker.post([this, f, address, step, done] {
    base::Result<control::LoginOutcome> out = control::LoginOutcome{};
    std::optional<control::Enrolment> enrol;
    if (step == kPassword) {
      auto secret = control::Secret::take(f->password);
      if (!secret) {
        out = control::LoginOutcome{};
      } else {
        out = auth.password(f->name, *secret, address);
        if (out && out->kind == control::LoginOutcome::kEnrol) {
          if (auto e = auth.beginEnrolment(f->name, options.issuer)) enrol = std::move(*e);
        }
      }
    } else if (step == kCode) {
      out = auth.secondFactor(f->name, f->code, address);
    } else {
      out = auth.confirmEnrolment(f->name, f->code, address);
    }
    OPENSSL_cleanse(f->code.data(), f->code.size());
    asio::post(ioc, [done, out = std::move(out), name = f->name, enrol = std::move(enrol)]() mutable {
      done(std::move(out), std::move(name), std::move(enrol));
    });
  });
  if (!posted) reply(jsonError(http::status::service_unavailable, v, "shutting down", tls));
}

void TeamServer::Impl::operators(Request& req, const std::string& address,
                                 std::function<void(Response)> reply) {
  const unsigned v = req.version();
  Login* l = apiLogin(req);
  if (l == nullptr) return reply(jsonError(http::status::unauthorized, v, "not logged in", tls));
  if (l->who.role != control::Role::kAdmin) {
    return reply(jsonError(http::status::forbidden, v, "only an admin manages operators", tls));
  }
  const std::string by = l->who.name;
  if (req.method() == http::verb::get) {
    worker.post([this, reply, v] {
      auto list = options.store->list();
      std::string body;
      if (list) {
        body = "{\"operators\":[";
        for (std::size_t i = 0; i < list->size(); ++i) {
          if (i > 0) body += ',';
          body += operatorJson((*list)[i]);
        }
        body += "]}";
      }
      asio::post(ioc, [this, reply, v, body = std::move(body), err = list ? std::string()
                                                                         : list.error().text()] {
        if (!err.empty()) {
          return reply(jsonError(http::status::internal_server_error, v, base::zeigeZeile(err), tls));
        }
        reply(make(http::status::ok, v, "application/json", body, tls));
      });
    });
    return;
  }
  if (req.method() != http::verb::post || !originOk(req) ||
      !req[http::field::content_type].starts_with("application/json")) {
    return reply(jsonError(http::status::forbidden, v, "wrong Origin", tls));
  }
  auto form = readForm(req.body());
  if (!form) return reply(jsonError(http::status::bad_request, v, form.error().text(), tls));
  auto f = std::make_shared<Form>(std::move(*form));
  worker.post([this, f, reply, v, by, address] {
    base::Status s;
    if (f->op == "add") {
      control::Operator op;
      op.name = f->name;
      op.displayName = f->display.empty() ? f->name : f->display;
      op.agents = f->agents;
      op.createdMs = nowMs();
      auto role = control::parseRole(f->role);
      auto secret = control::Secret::take(f->password);
      if (!role) {
        s = base::Error("role: admin, operator or viewer");
      } else if (!secret) {
        s = secret.error();
      } else if (auto ok = control::acceptablePassword(*secret); !ok) {
        s = ok;
      } else if (auto name = control::validOperatorName(op.name); !name) {
        s = name;
      } else if (auto display = control::validDisplayName(op.displayName); !display) {
        s = display;
      } else if (auto hash = control::hashPassword(*secret); !hash) {
        s = hash.error();
      } else {
        op.role = *role;
        op.passwordHash = std::move(*hash);
        s = options.store->add(op);
      }
    } else if (f->op == "remove") {
      s = options.store->remove(f->name);
    } else if (f->op == "reset-2fa") {
      s = options.store->setSecondFactor(f->name, control::SecondFactor{});
    } else {
      s = base::Error("op: add, remove or reset-2fa");
    }
    OPENSSL_cleanse(f->password.data(), f->password.size());
    asio::post(ioc, [this, f, reply, v, by, address, err = s ? std::string() : s.error().text()] {
      if (!err.empty()) {
        return reply(jsonError(http::status::bad_request, v, base::zeigeZeile(err), tls));
      }
      audit("operator " + f->op, f->name, address, "by " + by);
      if (f->op == "remove") {
        std::vector<std::string> ids;
        for (const auto& [id, lg] : logins) {
          if (lg.who.name == f->name) ids.push_back(id);
        }
        for (const std::string& id : ids) endLogin(id, "this operator was removed");
      }
      reply(make(http::status::ok, v, "application/json", "{\"ok\":true}", tls));
    });
  });
}

void TeamServer::Impl::refresh() {
  // The store read on the worker; the sessions changed here. An operator changed on the command
  // line meanwhile acts with the new role and agents; one removed is logged out.
  worker.post([this] {
    auto list = options.store->list();
    if (!list) return;
    asio::post(ioc, [this, ops = std::move(*list)] {
      std::map<std::string, const control::Operator*> byName;
      for (const control::Operator& op : ops) byName[op.name] = &op;
      std::vector<std::string> gone;
      for (auto& [id, l] : logins) {
        const auto it = byName.find(l.who.name);
        if (it == byName.end() || it->second->passwordHash.empty()) {
          gone.push_back(id);
        } else {
          l.who = principalOf(*it->second);
        }
      }
      for (const std::string& id : gone) endLogin(id, "this operator was removed");
    });
  });
}

void TeamServer::Impl::sweepLater() {
  const auto every = std::clamp<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(options.idle) / 4,
      std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
  sweep.expires_after(every);
  sweep.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    std::vector<std::string> gone;
    for (const auto& [id, l] : logins) {
      if (now - l.last > options.idle) gone.push_back(id);
    }
    for (const std::string& id : gone) {
      audit("session expired", logins[id].who.name, logins[id].address, "idle");
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.idle).count();
      const std::string idle = secs % 60 == 0 ? std::to_string(secs / 60) + " min"
                                              : std::to_string(secs) + " s";
      endLogin(id, "logged out after " + idle + " without activity: log in again");
    }
    for (auto it = pending.begin(); it != pending.end();) {
      it = it->second.until < now ? pending.erase(it) : std::next(it);
    }
    if (!logins.empty() && now - lastRefresh >= kRefreshEvery) {
      lastRefresh = now;
      refresh();
    }
    sweepLater();
  });
}

void TeamServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec || open >= kMaxOpen) {
      beast::error_code ignored;
      socket.close(ignored);
      auto pause = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(20));
      pause->async_wait([this, pause](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    const std::string address = ignored ? std::string() : peer.address().to_string();
    if (tls) {
      std::make_shared<TeamHttp<beast::ssl_stream<beast::tcp_stream>>>(
          *this, beast::ssl_stream<beast::tcp_stream>(std::move(socket), tlsContext), address)
          ->handshake();
    } else {
      std::make_shared<TeamHttp<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                    address)
          ->handshake();
    }
    accept();
  });
}

TeamServer::TeamServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TeamServer::~TeamServer() {
  stop();
}

base::Result<std::unique_ptr<TeamServer>> TeamServer::listen(TeamOptions options) {
  if (options.store == nullptr) return base::Error("the team console needs the operators' store");
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return base::errorf("--listen: %q is not an IP address", options.address);
  const bool tls = !options.certFile.empty() || !options.keyFile.empty();
  if (!tls && !address.is_loopback()) {
    return base::errorf("the team console serves %s only over HTTPS: give --cert and --cert-key",
                        options.address);
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->tls = tls;
  if (tls) {
    if (impl->options.certFile.empty() || impl->options.keyFile.empty()) {
      return base::Error("HTTPS needs both the certificate (--cert) and its key (--cert-key)");
    }
    impl->tlsContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                 ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    impl->tlsContext.use_certificate_chain_file(impl->options.certFile, ec);
    if (ec) return base::errorf("--cert %s: %s", impl->options.certFile, ec.message());
    impl->tlsContext.use_private_key_file(impl->options.keyFile, ssl::context::pem, ec);
    if (ec) return base::errorf("--cert-key %s: %s", impl->options.keyFile, ec.message());
  }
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
  impl->hostAddress = bound.is_v6() ? "[" + bound.to_string() + "]" : bound.to_string();
  return std::unique_ptr<TeamServer>(new TeamServer(std::move(impl)));
}

boost::asio::any_io_executor TeamServer::executor() {
  return impl_->ioc.get_executor();
}

unsigned short TeamServer::port() const {
  return impl_->port;
}

bool TeamServer::tls() const {
  return impl_->tls;
}

std::string TeamServer::url() const {
  return std::string(impl_->tls ? "https://" : "http://") + impl_->hostAddress + ":" +
         std::to_string(impl_->port) + "/";
}

void TeamServer::start(std::shared_ptr<PageHandler> handler) {
  impl_->handler = std::move(handler);
  impl_->accept();
  impl_->sweepLater();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

void TeamServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // A login being checked finishes; its answer is dropped with the io_context.
  impl_->worker.stop();
  if (impl_->thread.joinable()) {
    asio::post(impl_->ioc, [this] {
      beast::error_code ignored;
      impl_->acceptor.close(ignored);
      impl_->sweep.cancel();
      auto pages = impl_->pages;
      for (auto& [id, p] : pages) {
        if (auto c = p.conn.lock()) c->close();
      }
      impl_->ioc.stop();
    });
    impl_->thread.join();
  }
  impl_->handler.reset();
}

const Principal* TeamServer::principal(SessionId session) const {
  const auto p = impl_->pages.find(session);
  if (p == impl_->pages.end()) return nullptr;
  const auto l = impl_->logins.find(p->second.login);
  return l == impl_->logins.end() ? nullptr : &l->second.who;
}

void TeamServer::toAll(std::string message) {
  auto pages = impl_->pages;
  for (auto& [id, p] : pages) {
    if (auto c = p.conn.lock()) c->send(message);
  }
}

void TeamServer::toOne(SessionId session, std::string message) {
  const auto it = impl_->pages.find(session);
  if (it == impl_->pages.end()) return;
  if (auto c = it->second.conn.lock()) c->send(std::move(message));
}

}  // namespace console
