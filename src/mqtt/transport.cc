// All of the Beast and OpenSSL stream code lives in this one file, to keep compile times down.
#include "mqtt/transport.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/render.h"
#include "mqtt/tls_roots.h"

namespace mqtt::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;
using boost::system::system_error;
using TlsSocket = asio::ssl::stream<tcp::socket>;

template <class Socket>
class PlainStream final : public Stream {
 public:
  explicit PlainStream(Socket s) : s_(std::move(s)) {}
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& bytes) override {
    co_await asio::async_write(s_, bytes, use_awaitable);
  }
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf) override {
    co_return co_await s_.async_read_some(buf, use_awaitable);
  }
  asio::awaitable<void> finish() override {
    error_code ec;
    s_.shutdown(Socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    error_code ec;
    s_.close(ec);
  }

 private:
  Socket s_;
};

class TlsStream final : public Stream {
 public:
  explicit TlsStream(TlsSocket s) : s_(std::move(s)) {}
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& bytes) override {
    co_await asio::async_write(s_, bytes, use_awaitable);
  }
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf) override {
    co_return co_await s_.async_read_some(buf, use_awaitable);
  }
  asio::awaitable<void> finish() override {
    error_code ec;
    s_.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    error_code ec;
    s_.lowest_layer().close(ec);
  }

 private:
  TlsSocket s_;
};

template <class Next>
class WsStream final : public Stream {
 public:
  explicit WsStream(std::unique_ptr<websocket::stream<Next>> ws) : ws_(std::move(ws)) {
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closeSeen_ = true;
    });
  }
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& bytes) override {
    co_await ws_->async_write(bytes, use_awaitable);
  }
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await ws_->async_read_some(buf, asio::as_tuple(use_awaitable));
    // Beast keeps the peer's close frame even when answering it then fails (the peer may
    // reset the connection right after its frame).
    if (ec && !peerClose_ && closeSeen_) {
      const auto& r = ws_->reason();
      peerClose_ =
          PeerClose{static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())};
    }
    if (ec) throw system_error(ec);
    co_return n;
  }
  std::optional<PeerClose> peerClose() const override { return peerClose_; }
  asio::awaitable<void> finish() override {
    auto [ec] = co_await ws_->async_close(websocket::close_code::normal,
                                          asio::as_tuple(use_awaitable));
    (void)ec;
  }
  void close() override {
    error_code ec;
    beast::get_lowest_layer(*ws_).close(ec);
  }

 private:
  std::unique_ptr<websocket::stream<Next>> ws_;
  bool closeSeen_ = false;
  std::optional<PeerClose> peerClose_;
};

std::string hostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return base::format("[%s]:%s", host, port);
  return base::format("%s:%s", host, port);
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Resolves and dials host:port with TCP_NODELAY within limit; throws with a Go-like text.
asio::awaitable<tcp::socket> dial(const std::string& host, const std::string& port,
                                  std::chrono::steady_clock::duration limit, Aborter& aborter) {
  auto ex = co_await asio::this_coro::executor;
  struct Limit {
    bool active = true;
    bool expired = false;
  };
  auto state = std::make_shared<Limit>();
  asio::steady_timer timer(ex, limit);
  timer.async_wait([state, &aborter](error_code ec) {
    if (ec || !state->active) return;
    state->expired = true;
    aborter.abortStep();
  });
  auto finish = [&] {
    state->active = false;
    timer.cancel();
    aborter.set({});
  };
  std::string where = hostPort(host, port);
  tcp::resolver resolver(ex);
  aborter.set([&resolver] { resolver.cancel(); });
  auto [rec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(use_awaitable));
  if (rec) {
    finish();
    if (state->expired) throw std::runtime_error("dial tcp " + where + ": i/o timeout");
    throw std::runtime_error(base::format("lookup %s: %s", host, rec.message()));
  }
  tcp::socket sock(ex);
  aborter.set([&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  auto [cec, ep] = co_await asio::async_connect(sock, results, asio::as_tuple(use_awaitable));
  finish();
  if (state->expired) throw std::runtime_error("dial tcp " + where + ": i/o timeout");
  if (cec) throw std::runtime_error(base::format("dial tcp %s: %s", where, cec.message()));
  sock.set_option(tcp::no_delay(true));
  co_return sock;
}

asio::awaitable<void> httpConnect(tcp::socket& sock, const ProxyUrl& proxy, const BrokerUrl& url) {
  std::string target = hostPort(url.host, url.port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.user) {
    req += "Proxy-Authorization: Basic " + base64(*proxy.user + ":" + proxy.password.value_or("")) +
           "\r\n";
  }
  req += "\r\n";
  co_await asio::async_write(sock, asio::buffer(req), use_awaitable);
  // The parser takes at most 8 KiB of header; the buffer need not hold more.
  beast::flat_buffer buf(16 * 1024);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a response to CONNECT has no body
  co_await http::async_read_header(sock, buf, parser, use_awaitable);
  auto status = parser.get().result_int();
  if (status < 200 || status > 299) {
    // The reason is the proxy's text: it reaches log lines, so it is rendered here, once.
    throw std::runtime_error(base::format("proxy CONNECT %s: %d %s", target, status,
                                          base::zeigeZeile(parser.get().reason())));
  }
  if (buf.size() != 0) throw std::runtime_error("proxy sent data before the tunnel opened");
}

asio::awaitable<void> socks5Connect(tcp::socket& sock, const ProxyUrl& proxy,
                                    const BrokerUrl& url) {
  bool withLogin = proxy.user.has_value();
  std::vector<std::uint8_t> hello = {5, 1, static_cast<std::uint8_t>(withLogin ? 2 : 0)};
  co_await asio::async_write(sock, asio::buffer(hello), use_awaitable);
  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(sock, asio::buffer(choice), use_awaitable);
  if (choice[0] != 5 || choice[1] != (withLogin ? 2 : 0)) {
    throw std::runtime_error("socks5 proxy refused the authentication method");
  }
  if (withLogin) {
    const std::string& user = *proxy.user;
    std::string pass = proxy.password.value_or("");
    if (user.size() > 255 || pass.size() > 255) {
      throw std::runtime_error("socks5 user name or password longer than 255 bytes");
    }
    std::string auth;
    auth.push_back(1);
    auth.push_back(static_cast<char>(user.size()));
    auth += user;
    auth.push_back(static_cast<char>(pass.size()));
    auth += pass;
    co_await asio::async_write(sock, asio::buffer(auth), use_awaitable);
    std::array<std::uint8_t, 2> status{};
    co_await asio::async_read(sock, asio::buffer(status), use_awaitable);
    if (status[1] != 0) throw std::runtime_error("socks5 proxy refused the login");
  }
  std::string req = {5, 1, 0};
  std::string host = url.host;
  if (proxy.kind == ProxyUrl::kSocks5 && !isIpLiteral(host)) {
    // socks5 (not socks5h): the name is looked up here and the proxy gets an address.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve(host, url.port, use_awaitable);
    host = results.begin()->endpoint().address().to_string();
  }
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    req.push_back(1);
    for (auto b : addr.to_v4().to_bytes()) req.push_back(static_cast<char>(b));
  } else if (!ec) {
    req.push_back(4);
    for (auto b : addr.to_v6().to_bytes()) req.push_back(static_cast<char>(b));
  } else {
    if (host.size() > 255) throw std::runtime_error("host name too long for socks5");
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  int port = std::stoi(url.port);
  req.push_back(static_cast<char>((port >> 8) & 0xFF));
  req.push_back(static_cast<char>(port & 0xFF));
  co_await asio::async_write(sock, asio::buffer(req), use_awaitable);
  std::array<std::uint8_t, 4> head{};
  co_await asio::async_read(sock, asio::buffer(head), use_awaitable);
  if (head[0] != 5) throw std::runtime_error("socks5 proxy sent a malformed reply");
  if (head[1] != 0) {
    throw std::runtime_error(base::format("socks5 proxy refused to connect to %s: reply %d",
                                          hostPort(url.host, url.port), head[1]));
  }
  std::size_t addrLen = 0;
  if (head[3] == 1) {
    addrLen = 4;
  } else if (head[3] == 4) {
    addrLen = 16;
  } else if (head[3] == 3) {
    std::array<std::uint8_t, 1> n{};
    co_await asio::async_read(sock, asio::buffer(n), use_awaitable);
    addrLen = n[0];
  } else {
    throw std::runtime_error("socks5 proxy sent a malformed reply");
  }
  std::vector<std::uint8_t> rest(addrLen + 2);
  co_await asio::async_read(sock, asio::buffer(rest), use_awaitable);
}

// The TCP leg to the broker, through the proxy when there is one.
asio::awaitable<tcp::socket> tcpLeg(const BrokerUrl& url, const std::optional<ProxyUrl>& proxy,
                                    std::chrono::steady_clock::duration dialTimeout,
                                    Aborter& aborter) {
  if (!proxy) co_return co_await dial(url.host, url.port, dialTimeout, aborter);
  tcp::socket sock = co_await dial(proxy->host, proxy->port, dialTimeout, aborter);
  aborter.set([&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  try {
    if (proxy->kind == ProxyUrl::kHttp) {
      co_await httpConnect(sock, *proxy, url);
    } else {
      co_await socks5Connect(sock, *proxy, url);
    }
  } catch (...) {
    aborter.set({});
    throw;
  }
  aborter.set({});
  co_return sock;
}

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A default context: system roots, peer verification, TLS 1.2 at least.
std::shared_ptr<SSL_CTX> defaultContext() {
  static std::shared_ptr<SSL_CTX> ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    mqtt::useSystemRoots(c);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return std::shared_ptr<SSL_CTX>(c, SSL_CTX_free);
  }();
  return ctx;
}

// An SSL object for host: SNI for names, and the name or address checked against the
// certificate unless the context has verification switched off.
SslPtr newSsl(SSL_CTX* ctx, const std::string& host) {
  SslPtr ssl(SSL_new(ctx), SSL_free);
  if (!ssl) throw std::runtime_error("tls: cannot make a session");
  bool ip = isIpLiteral(host);
  if (!ip) {
    SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
  }
  if (SSL_CTX_get_verify_mode(ctx) != SSL_VERIFY_NONE) {
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
                : SSL_set1_host(ssl.get(), host.c_str());
    if (ok != 1) throw std::runtime_error("tls: cannot set the host to verify");
  }
  return ssl;
}

std::string tlsFailure(const error_code& ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return base::format("tls: certificate verify failed: %s",
                        X509_verify_cert_error_string(verify));
  }
  return "tls handshake: " + ec.message();
}

asio::awaitable<void> tlsHandshake(TlsSocket& s, Aborter& aborter) {
  aborter.set([&s] {
    error_code ignored;
    s.lowest_layer().close(ignored);
  });
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                         asio::as_tuple(use_awaitable));
  aborter.set({});
  if (ec) throw std::runtime_error(tlsFailure(ec, s.native_handle()));
}

template <class Next>
asio::awaitable<void> wsHandshake(websocket::stream<Next>& ws, const BrokerUrl& url,
                                  Aborter& aborter) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::sec_websocket_protocol, "mqtt");
  }));
  ws.binary(true);
  ws.auto_fragment(false);
  // Client frames are masked through this buffer: a large one means few, large TLS records.
  ws.write_buffer_bytes(256 * 1024);
  // No limit on a message: Beast reads its payload straight into the caller's buffer (its own
  // read buffer has a fixed size), and the MQTT decoder refuses a packet over the limit from its
  // fixed header. A message limit of Beast's would fire first, from the frame header, and over
  // TLS its error would be hidden behind the one of the TLS shutdown that follows.
  ws.read_message_max(0);
  aborter.set([&ws] {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  });
  std::string host = url.explicitPort ? hostPort(url.host, url.port)
                     : url.host.find(':') != std::string::npos ? "[" + url.host + "]"
                                                               : url.host;
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host, url.target, asio::as_tuple(use_awaitable));
  aborter.set({});
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      // The reason is the server's text (or a proxy's in front of it): rendered here, once.
      throw std::runtime_error(base::format("websocket handshake: %d %s", res.result_int(),
                                            base::zeigeZeile(res.reason())));
    }
    throw std::runtime_error("websocket handshake: " + ec.message());
  }
}

asio::awaitable<std::unique_ptr<Stream>> openChecked(const BrokerUrl& url, SSL_CTX* tls,
                                                     const Getenv& env,
                                                     std::chrono::steady_clock::duration dialTimeout,
                                                     Aborter& aborter) {
  auto ex = co_await asio::this_coro::executor;
  if (url.transport == Transport::kUnknown) throw std::runtime_error("unknown protocol");
  if (url.transport == Transport::kUnix) {
    asio::local::stream_protocol::socket sock(ex);
    aborter.set([&sock] {
      error_code ignored;
      sock.close(ignored);
    });
    auto [ec] = co_await sock.async_connect(
        asio::local::stream_protocol::endpoint(url.socketPath), asio::as_tuple(use_awaitable));
    aborter.set({});
    if (ec) throw std::runtime_error("dial unix " + url.socketPath + ": " + ec.message());
    co_return std::make_unique<PlainStream<asio::local::stream_protocol::socket>>(std::move(sock));
  }
  if (url.host.empty()) throw std::runtime_error("missing host in broker address");
  std::string proxyError;
  auto proxy = proxyFor(url, env, proxyError);
  if (!proxyError.empty()) throw std::runtime_error(proxyError);
  std::shared_ptr<SSL_CTX> fallback;
  bool secure = url.transport == Transport::kTls || url.transport == Transport::kWss;
  if (secure && tls == nullptr) {
    fallback = defaultContext();
    tls = fallback.get();
  }
  tcp::socket sock = co_await tcpLeg(url, proxy, dialTimeout, aborter);
  switch (url.transport) {
    case Transport::kTcp:
      co_return std::make_unique<PlainStream<tcp::socket>>(std::move(sock));
    case Transport::kTls: {
      TlsSocket s(std::move(sock), newSsl(tls, url.host).release());
      co_await tlsHandshake(s, aborter);
      co_return std::make_unique<TlsStream>(std::move(s));
    }
    case Transport::kWs: {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
      co_await wsHandshake(*ws, url, aborter);
      co_return std::make_unique<WsStream<tcp::socket>>(std::move(ws));
    }
    case Transport::kWss: {
      auto ws = std::make_unique<websocket::stream<TlsSocket>>(std::move(sock),
                                                               newSsl(tls, url.host).release());
      co_await tlsHandshake(ws->next_layer(), aborter);
      co_await wsHandshake(*ws, url, aborter);
      co_return std::make_unique<WsStream<TlsSocket>>(std::move(ws));
    }
    default:
      throw std::runtime_error("unknown protocol");
  }
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Stream>>> openStream(
    const BrokerUrl& url, ssl_ctx_st* tls, const Getenv& env,
    std::chrono::steady_clock::duration dialTimeout, Aborter& aborter) {
  try {
    co_return co_await openChecked(url, tls, env, dialTimeout, aborter);
  } catch (const system_error& e) {
    aborter.set({});
    if (aborter.fired()) co_return base::Error("connect timed out");
    co_return base::Error(e.code().message());
  } catch (const std::exception& e) {
    aborter.set({});
    if (aborter.fired()) co_return base::Error("connect timed out");
    co_return base::Error(e.what());
  }
}

}  // namespace mqtt::detail
