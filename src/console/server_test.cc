#include "console/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "console/json.h"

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
constexpr const char* kLinkKey = "fedcba9876543210fedcba9876543210";

// Answers every page message with an echo, from the server's thread as the hub does.
class EchoPages : public PageHandler {
 public:
  explicit EchoPages(Outlet& out) : out_(out) {}
  void opened(SessionId s) override { out_.toOne(s, R"({"t":"hello"})"); }
  void message(SessionId s, std::string_view text) override {
    ++messages;
    out_.toOne(s, "echo " + std::string(text));
  }
  std::atomic<int> messages{0};

 private:
  Outlet& out_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.token = kToken;
    o.linkKey = kLinkKey;
    auto s = Server::listen(o);
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    pages_ = std::make_shared<EchoPages>(*server_);
    server_->start(pages_);
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  struct Req {
    std::string method = "GET";
    std::string target = "/";
    std::string host;  // empty: the right one
    std::string cookie;
    std::string origin;
    std::string authorization;
    bool upgrade = false;
  };

  tcp::endpoint endpoint() const {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port());
  }

  // One request on a connection of its own; the response.
  http::response<http::string_body> request(const Req& r) {
    // A plain socket: blocking calls have no time limit anyway, and a stream with timers made
    // the io_context's end crash now and then under wine.
    tcp::socket stream(clientIoc_);
    stream.connect(endpoint());
    http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
    req.set(http::field::host, r.host.empty() ? host_ : r.host);
    if (!r.cookie.empty()) req.set(http::field::cookie, r.cookie);
    if (!r.origin.empty()) req.set(http::field::origin, r.origin);
    if (!r.authorization.empty()) req.set(http::field::authorization, r.authorization);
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

  std::string goodOrigin() const { return "http://" + host_; }

  // A page's WebSocket, its first message sent; the messages it gets until the server closes or
  // count of them came.
  struct Page {
    explicit Page(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<tcp::socket> ws;
    std::string error;  // why the last read ended early
    std::vector<std::string> read(std::size_t count) {
      std::vector<std::string> got;
      beast::flat_buffer buf;
      beast::error_code ec;
      while (got.size() < count) {
        ws.read(buf, ec);
        if (ec) {
          error = ec.message();
          break;
        }
        got.push_back(beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
      }
      return got;
    }
  };
  std::unique_ptr<Page> page(const std::string& first) {
    auto p = std::make_unique<Page>(clientIoc_);
    p->ws.next_layer().connect(endpoint());
    p->ws.set_option(websocket::stream_base::decorator(
        [o = goodOrigin()](websocket::request_type& req) { req.set(http::field::origin, o); }));
    p->ws.handshake(host_, "/ws");
    if (!first.empty()) p->ws.write(asio::buffer(first));
    return p;
  }
  static std::string auth(const std::string& token, const std::string& key) {
    return JsonObject().str("t", "auth").str("token", token).str("key", key).done();
  }
  // The key of a {"t":"key"} message; empty for any other.
  static std::string keyOf(const std::string& message) {
    auto r = readPageRequest(message);
    return r && r->t == "key" ? r->key : "";
  }

  // One io_context for every client socket of a test: under wine, an io_context ended soon
  // after its sockets closed now and then overwrote memory of the process.
  asio::io_context clientIoc_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<EchoPages> pages_;
  std::string host_;
};

TEST_F(ServerTest, AccessRulesForPagesTheWebSocketAndTheLink) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* name;
    Req req;
    unsigned status;
  };
  const std::string o = goodOrigin();
  const Case cases[] = {
      // The page's files hold no secret: served without any credential, and none is set.
      {"page", {}, 200},
      {"script", {.target = "/app.js"}, 200},
      {"old link with a query", {.target = std::string("/?token=") + kToken}, 400},
      {"wrong Host", {.host = "evil.example:" + port}, 421},
      {"an IP literal not listened on", {.host = "127.0.0.2:" + port}, 421},
      {"localhost", {.host = "localhost:" + port}, 200},
      {"wrong Host port", {.host = "127.0.0.1:1"}, 421},
      {"no Host", {.host = " "}, 421},
      {"POST", {.method = "POST"}, 405},
      {"unknown path", {.target = "/etc/passwd"}, 404},
      {"ws: good", {.target = "/ws", .origin = o, .upgrade = true}, 101},
      {"ws: wrong Host",
       {.target = "/ws", .host = "evil.example:" + port, .origin = o, .upgrade = true},
       421},
      {"ws: wrong Origin",
       {.target = "/ws", .origin = "http://evil.example", .upgrade = true},
       403},
      {"ws: Origin of another port",
       {.target = "/ws", .origin = "http://127.0.0.1:1", .upgrade = true},
       403},
      {"ws: no Origin", {.target = "/ws", .upgrade = true}, 403},
      {"ws: without upgrade", {.target = "/ws", .origin = o}, 426},
      {"link: wrong key",
       {.method = "POST", .target = "/link", .authorization = "Bearer 0123"},
       403},
      {"link: by GET",
       {.target = "/link", .authorization = std::string("Bearer ") + kLinkKey},
       405},
  };
  for (const Case& k : cases) {
    const auto res = request(k.req);
    EXPECT_EQ(res.result_int(), k.status) << k.name << ": " << res.body();
    EXPECT_TRUE(res[http::field::set_cookie].empty()) << k.name;
    if (k.status != 101) {
      EXPECT_EQ(res["Content-Security-Policy"], "default-src 'self'") << k.name;
    }
    if (k.status >= 400) {
      EXPECT_LT(res.body().size(), 200u) << k.name;
    }
  }
  const auto index = request({});
  EXPECT_NE(index.body().find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(index.body().find("<script>"), std::string::npos);
}

TEST_F(ServerTest, APageIsAdmittedByItsLinksTokenOnceAndThenByItsKey) {
  std::string key;
  {
    auto p = page(auth(kToken, ""));
    const auto got = p->read(2);
    ASSERT_EQ(got.size(), 2u);
    key = keyOf(got[0]);
    EXPECT_EQ(key.size(), 64u) << got[0];
    EXPECT_EQ(got[1], R"({"t":"hello"})");
    p->ws.write(asio::buffer(std::string("m1")));
    EXPECT_EQ(p->read(1), std::vector<std::string>{"echo m1"});
  }
  // Refused: the spent token, a wrong key, a page message before the first, a binary or oversized
  // first message. Each gets "denied" and the end; the pages' handler hears nothing of them.
  const int before = pages_->messages;
  for (const std::string& first :
       {auth(kToken, ""), auth("", key.substr(1) + "0"), std::string(R"({"t":"run"})"),
        std::string("not json"), auth("", std::string(2000, 'a'))}) {
    auto p = page(first);
    const auto got = p->read(3);
    if (first.size() < 1024) {
      ASSERT_EQ(got.size(), 1u) << first;
      auto d = readPageRequest(got[0]);
      ASSERT_TRUE(d) << got[0];
      EXPECT_EQ(d->t, "denied") << first;
    } else {
      EXPECT_TRUE(got.empty()) << first;
    }
  }
  EXPECT_EQ(pages_->messages, before);
  // A reload: the key again, as often as it comes.
  for (int i = 0; i < 2; ++i) {
    auto p = page(auth("", key));
    const auto got = p->read(2);
    ASSERT_EQ(got.size(), 2u) << p->error << (got.empty() ? "" : ", first: " + got[0]);
    EXPECT_EQ(keyOf(got[0]), key);
    EXPECT_EQ(got[1], R"({"t":"hello"})");
  }
}

TEST_F(ServerTest, AFreshLinkAdmitsASecondPageAndTheFirstStaysIn) {
  auto first = page(auth(kToken, ""));
  const std::string key1 = keyOf(first->read(2).at(0));
  EXPECT_FALSE(askForLink(host_, "wrong", 5s));
  EXPECT_FALSE(askForLink("127.0.0.1:1", kLinkKey, 5s));
  auto link = askForLink(host_, kLinkKey, 5s);
  ASSERT_TRUE(link) << link.error().text();
  const std::string prefix = "http://" + host_ + "/#token=";
  ASSERT_TRUE(link->starts_with(prefix)) << *link;
  const std::string token = link->substr(prefix.size());
  auto second = page(auth(token, ""));
  const std::string key2 = keyOf(second->read(2).at(0));
  EXPECT_EQ(key2.size(), 64u);
  EXPECT_NE(key2, key1);
  // Both pages carry on, and a reload of the first still gets in.
  for (auto* p : {first.get(), second.get()}) {
    p->ws.write(asio::buffer(std::string("m")));
    EXPECT_EQ(p->read(1), std::vector<std::string>{"echo m"});
  }
  EXPECT_EQ(keyOf(page(auth("", key1))->read(1).at(0)), key1);
}

TEST_F(ServerTest, MalformedRequestsGetAStatusAndTheServerGoesOn) {
  const std::vector<std::string> garbage = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 99999999\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const std::string& g : garbage) {
    tcp::socket sock(clientIoc_);
    sock.connect(endpoint());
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
  EXPECT_EQ(request({}).result_int(), 200);
}

TEST_F(ServerTest, PagesExchangeMessagesOverTheWebSocket) {
  auto p = page(auth(kToken, ""));
  ASSERT_EQ(p->read(2).size(), 2u);
  for (int i = 0; i < 3; ++i) {
    p->ws.write(asio::buffer("m" + std::to_string(i)));
    EXPECT_EQ(p->read(1), std::vector<std::string>{"echo m" + std::to_string(i)});
  }
  // Larger than any request of the page: the server ends the connection.
  beast::error_code ec;
  p->ws.write(asio::buffer(std::string(100000, 'x')), ec);
  if (!ec) {
    beast::flat_buffer buf;
    p->ws.read(buf, ec);
  }
  EXPECT_TRUE(ec);
}

// Idle connections, more than the server keeps, of plain sockets and of WebSockets that never
// say who they are: the oldest make room, a page still gets in at once, and those left are
// closed after the wait for a request.
TEST_F(ServerTest, IdleConnectionsMakeRoomForAPageAndAreClosedAfterAWhile) {
  std::vector<tcp::socket> idle;
  for (std::size_t i = 0; i < kMaxConnections + 50; ++i) {
    idle.emplace_back(clientIoc_).connect(endpoint());
  }
  std::vector<std::unique_ptr<Page>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(page(""));
  const auto start = std::chrono::steady_clock::now();
  auto p = page(auth(kToken, ""));
  EXPECT_EQ(p->read(2).size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The newest idle socket is still open until its wait ends; then it reads the end.
  for (auto* s : {&idle.back(), &silent.back()->ws.next_layer()}) {
    char c;
    beast::error_code ec;
    s->read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWaitForRequest - 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitForRequest + 3s);
  // The admitted page is not among them.
  p->ws.write(asio::buffer(std::string("still")));
  EXPECT_EQ(p->read(1), std::vector<std::string>{"echo still"});
}

}  // namespace
}  // namespace console
