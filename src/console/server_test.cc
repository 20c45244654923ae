#include "console/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>

// The request table names only the fields that differ from a plain request.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kSecret = "fedcba9876543210fedcba9876543210";

// Answers every page message with an echo, from the server's thread as the hub does.
class EchoPages : public PageHandler {
 public:
  explicit EchoPages(Outlet& out) : out_(out) {}
  void opened(SessionId s) override { out_.toOne(s, R"({"t":"hello"})"); }
  void message(SessionId s, std::string_view text) override {
    out_.toOne(s, "echo " + std::string(text));
  }

 private:
  Outlet& out_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.token = kToken;
    o.secret = kSecret;
    auto s = Server::listen(o);
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    server_->start(std::make_shared<EchoPages>(*server_));
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  struct Req {
    std::string method = "GET";
    std::string target = "/";
    std::string host;  // empty: the right one
    std::string cookie;
    std::string origin;
    bool upgrade = false;
  };

  // One request on a connection of its own; the response.
  http::response<http::string_body> request(const Req& r) {
    asio::io_context ioc;
    // A plain socket: blocking calls have no time limit anyway, and a stream with timers made
    // the io_context's end crash now and then under wine.
    tcp::socket stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
    req.set(http::field::host, r.host.empty() ? host_ : r.host);
    if (!r.cookie.empty()) req.set(http::field::cookie, r.cookie);
    if (!r.origin.empty()) req.set(http::field::origin, r.origin);
    if (r.upgrade) {
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::upgrade, "websocket");
      req.set(http::field::sec_websocket_version, "13");
      req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.skip(false);
    http::read_header(stream, buf, parser);
    if (parser.get().result() != http::status::switching_protocols) http::read(stream, buf, parser);
    return parser.release();
  }

  std::string goodCookie() const { return std::string("tova_console=") + kSecret; }
  std::string goodOrigin() const { return "http://" + host_; }

  std::unique_ptr<Server> server_;
  std::string host_;
};

TEST_F(ServerTest, AccessRulesForPagesAndTheWebSocket) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* name;
    Req req;
    unsigned status;
  };
  const std::string c = goodCookie();
  const std::string o = goodOrigin();
  const Case cases[] = {
      {"good cookie", {.cookie = c}, 200},
      {"good cookie, script", {.target = "/app.js", .cookie = c}, 200},
      {"no cookie", {}, 403},
      {"wrong cookie", {.cookie = "tova_console=fedcba9876543210fedcba987654321x"}, 403},
      {"empty cookie", {.cookie = "tova_console="}, 403},
      {"wrong token", {.target = "/?token=0123456789abcdef0123456789abcdee"}, 403},
      {"wrong Host", {.host = "evil.example:" + port, .cookie = c}, 421},
      {"wrong Host port", {.host = "127.0.0.1:1", .cookie = c}, 421},
      {"no Host", {.host = " ", .cookie = c}, 421},
      {"POST", {.method = "POST", .cookie = c}, 405},
      {"unknown path", {.target = "/etc/passwd", .cookie = c}, 404},
      {"ws: good", {.target = "/ws", .cookie = c, .origin = o, .upgrade = true}, 101},
      {"ws: no cookie", {.target = "/ws", .origin = o, .upgrade = true}, 403},
      {"ws: wrong cookie",
       {.target = "/ws", .cookie = "tova_console=x", .origin = o, .upgrade = true},
       403},
      {"ws: wrong Host",
       {.target = "/ws", .host = "evil.example:" + port, .cookie = c, .origin = o, .upgrade = true},
       421},
      {"ws: wrong Origin",
       {.target = "/ws", .cookie = c, .origin = "http://evil.example", .upgrade = true},
       403},
      {"ws: Origin of another port",
       {.target = "/ws", .cookie = c, .origin = "http://127.0.0.1:1", .upgrade = true},
       403},
      {"ws: no Origin", {.target = "/ws", .cookie = c, .upgrade = true}, 403},
      {"ws: without upgrade", {.target = "/ws", .cookie = c, .origin = o}, 426},
      {"ws: token", {.target = "/?token=x", .origin = o, .upgrade = true}, 400},
  };
  for (const Case& k : cases) {
    const auto res = request(k.req);
    EXPECT_EQ(res.result_int(), k.status) << k.name << ": " << res.body();
    if (k.status != 101) {
      EXPECT_EQ(res["Content-Security-Policy"], "default-src 'self'") << k.name;
    }
    if (k.status >= 400) {
      EXPECT_LT(res.body().size(), 200u) << k.name;
    }
  }
}

TEST_F(ServerTest, TheTokenIsTradedOnceForAStrictHttpOnlyCookie) {
  const auto first = request({.target = std::string("/?token=") + kToken});
  EXPECT_EQ(first.result_int(), 303);
  EXPECT_EQ(first[http::field::location], "/");
  const std::string cookie(first[http::field::set_cookie]);
  EXPECT_EQ(cookie, goodCookie() + "; Path=/; HttpOnly; SameSite=Strict");
  const auto again = request({.target = std::string("/?token=") + kToken});
  EXPECT_EQ(again.result_int(), 403);
  EXPECT_TRUE(again[http::field::set_cookie].empty());
  const auto page = request({.cookie = goodCookie()});
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(page.body().find("<script>"), std::string::npos);
}

TEST_F(ServerTest, MalformedRequestsGetAStatusAndTheServerGoesOn) {
  const std::vector<std::string> garbage = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 99999999\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const std::string& g : garbage) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    asio::write(sock, asio::buffer(g));
    std::string answer;
    beast::error_code ec;
    char buf[512];
    for (;;) {
      const std::size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) break;
      answer.append(buf, n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << g.substr(0, 40) << ": " << answer;
  }
  EXPECT_EQ(request({.cookie = goodCookie()}).result_int(), 200);
}

TEST_F(ServerTest, PagesExchangeMessagesOverTheWebSocket) {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(http::field::cookie, goodCookie());
    req.set(http::field::origin, goodOrigin());
  }));
  ws.handshake(host_, "/ws");
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"t":"hello"})");
  for (int i = 0; i < 3; ++i) {
    buf.consume(buf.size());
    ws.write(asio::buffer("m" + std::to_string(i)));
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo m" + std::to_string(i));
  }
  // Larger than any request of the page: the server ends the connection.
  buf.consume(buf.size());
  beast::error_code ec;
  ws.write(asio::buffer(std::string(100000, 'x')), ec);
  if (!ec) ws.read(buf, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace console
