// The MQTT client through HTTP CONNECT and SOCKS5 proxies, and against a TLS server that only
// speaks TLS 1.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "broker_fixture.h"
#include "fake_broker.h"
#include "fake_websocket.h"
#include "kit.h"
#include "mqtt/client.h"
#include "mqtt/codec.h"
#include "mqtt_client_kit.h"

namespace itest {
namespace {

// ---- proxies and the TLS minimum ------------------------------------------------------------


int dialLoopback(int port, std::uint32_t host = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(host);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void waitListening(int port, std::uint32_t host = INADDR_LOOPBACK) {
  for (int i = 0; i < 100; ++i) {
    int fd = dialLoopback(port, host);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

bool readFull(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A small SOCKS5 proxy that requires a user name and password (RFC 1928/1929), IPv4 and
// domain-name targets, for the case dante would need system accounts for.
class SocksAuthProxy {
 public:
  SocksAuthProxy(std::string user, std::string pass)
      : user_(std::move(user)), pass_(std::move(pass)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("socks proxy: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SocksAuthProxy() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : sessions_) t.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }
  int tunnels() const { return tunnels_; }
  int refusedLogins() const { return refused_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      sessions_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }
  void serve(int fd) {
    char head[2];
    if (!readFull(fd, head, 2) || head[0] != 5) return;
    std::string methods(static_cast<std::size_t>(static_cast<unsigned char>(head[1])), '\0');
    if (!readFull(fd, methods.data(), methods.size())) return;
    if (methods.find('\x02') == std::string::npos) {
      ::send(fd, "\x05\xff", 2, MSG_NOSIGNAL);
      return;
    }
    ::send(fd, "\x05\x02", 2, MSG_NOSIGNAL);
    char ver[2];
    if (!readFull(fd, ver, 2)) return;
    std::string user(static_cast<std::size_t>(static_cast<unsigned char>(ver[1])), '\0');
    char plen = 0;
    if (!readFull(fd, user.data(), user.size()) || !readFull(fd, &plen, 1)) return;
    std::string pass(static_cast<std::size_t>(static_cast<unsigned char>(plen)), '\0');
    if (!readFull(fd, pass.data(), pass.size())) return;
    if (user != user_ || pass != pass_) {
      ++refused_;
      ::send(fd, "\x01\x01", 2, MSG_NOSIGNAL);
      return;
    }
    ::send(fd, "\x01\x00", 2, MSG_NOSIGNAL);
    char req[4];
    if (!readFull(fd, req, 4) || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      unsigned char a[4];
      if (!readFull(fd, reinterpret_cast<char*>(a), 4)) return;
      host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]);
    } else if (req[3] == 3) {
      char n = 0;
      if (!readFull(fd, &n, 1)) return;
      host.resize(static_cast<std::size_t>(static_cast<unsigned char>(n)));
      if (!readFull(fd, host.data(), host.size())) return;
    } else {
      return;
    }
    unsigned char portBytes[2];
    if (!readFull(fd, reinterpret_cast<char*>(portBytes), 2)) return;
    int port = portBytes[0] * 256 + portBytes[1];
    // Loopback only: every target is 127.0.0.1 whatever the name.
    int up = dialLoopback(port);
    if (up < 0 || (host != "127.0.0.1" && host != "localhost")) {
      if (up >= 0) ::close(up);
      ::send(fd, "\x05\x05\x00\x01\0\0\0\0\0\0", 10, MSG_NOSIGNAL);
      return;
    }
    ::send(fd, "\x05\x00\x00\x01\x7f\0\0\x01\0\0", 10, MSG_NOSIGNAL);
    ++tunnels_;
    relay(fd, up);
    ::close(up);
  }
  void relay(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::string user_, pass_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  std::list<std::thread> sessions_;  // touched by the acceptor only, joined at the end
};

// Connects, then shows traffic works with a QoS 1 round trip through the broker.
void expectWorks(const mqtt::Options& opts, const std::string& what) {
  auto client = std::make_shared<Client>(opts);
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok") << what;
  // Shared with the handler, whose task may outlive this function's hold on the client.
  auto got = std::make_shared<std::promise<void>>();
  ASSERT_EQ(errorText(waitResult(client->subscribe("px/echo", 1, [got](Client&, const mqtt::Message&) {
              got->set_value();
            }))),
            "ok")
      << what;
  ASSERT_EQ(errorText(waitResult(client->publish("px/echo", 1, false, "x"))), "ok") << what;
  EXPECT_EQ(got->get_future().wait_for(5s), std::future_status::ready) << what;
  client->disconnect(200ms);
}

// ws and wss go through the HTTP CONNECT proxy of HTTP_PROXY / HTTPS_PROXY (tinyproxy); a dead
// proxy makes the connect fail, and NO_PROXY bypasses it.
TEST(MqttProxy, HttpConnectForWebSockets) {
  Mosquitto broker;
  TempDir dir;
  int port = freePort();
  writeFile(dir.path() / "tinyproxy.conf",
            "Port " + std::to_string(port) +
                "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nDisableViaHeader Yes\n"
                "LogLevel Connect\n");
  ChildProcess proxy("/usr/bin/tinyproxy",
                     {.args = {"-d", "-c", (dir.path() / "tinyproxy.conf").string()}});
  waitListening(port);
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(port);
  std::string deadUrl = "http://127.0.0.1:" + std::to_string(freePort());
  for (Transport t : {Transport::ws, Transport::wss}) {
    auto opts = brokerOptions(broker, t, nullptr);
    std::string brokerPort = std::to_string(broker.port(t));
    {
      ScopedEnv env({{"HTTP_PROXY", proxyUrl}, {"HTTPS_PROXY", proxyUrl}, {"NO_PROXY", ""}});
      expectWorks(opts, transportName(t));
      // tinyproxy -d logs to standard output.
      EXPECT_TRUE(proxy.waitForLine("127.0.0.1:" + brokerPort, 5s, Stream::out))
          << "tinyproxy did not log the tunnel to the broker";
    }
    {
      ScopedEnv env({{"http_proxy", deadUrl}, {"https_proxy", deadUrl}});
      auto client = std::make_shared<Client>(opts);
      auto st = waitResult(client->connect());
      EXPECT_EQ(errorText(st).rfind("network Error : dial tcp 127.0.0.1:", 0), 0u) << errorText(st);
    }
    {
      ScopedEnv env({{"http_proxy", deadUrl}, {"https_proxy", deadUrl}, {"no_proxy", "127.0.0.1"}});
      expectWorks(opts, std::string(transportName(t)) + " with no_proxy");
    }
  }
}

// The TCP schemes go through the SOCKS5 proxy of ALL_PROXY: dante without login, and a small
// proxy of ours with user name and password.
TEST(MqttProxy, Socks5ForTcpSchemes) {
  Mosquitto broker;
  TempDir dir;
  int port = freePort();
  writeFile(dir.path() / "danted.conf",
            "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                "user.privileged: root\nuser.unprivileged: root\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
  ChildProcess dante("/usr/sbin/danted",
                     {.args = {"-f", (dir.path() / "danted.conf").string(), "-N", "1"}});
  waitListening(port);
  for (Transport t : {Transport::tcp, Transport::tls}) {
    std::string brokerPort = std::to_string(broker.port(t));
    for (const char* scheme : {"socks5", "socks5h"}) {
      ScopedEnv env({{"ALL_PROXY", std::string(scheme) + "://127.0.0.1:" + std::to_string(port)}});
      expectWorks(brokerOptions(broker, t, nullptr), std::string(transportName(t)) + " " + scheme);
      EXPECT_TRUE(dante.waitForLine("127.0.0.1." + brokerPort, 5s))
          << "dante did not log the connection to the broker";
    }
  }

  SocksAuthProxy own("px-user", "px:pass");
  {
    ScopedEnv env({{"all_proxy", "socks5://px-user:px%3Apass@127.0.0.1:" + std::to_string(own.port())}});
    expectWorks(brokerOptions(broker, Transport::tcp, nullptr), "socks5 with login");
    EXPECT_EQ(own.tunnels(), 1);
  }
  {
    ScopedEnv env({{"ALL_PROXY", "socks5://px-user:wrong@127.0.0.1:" + std::to_string(own.port())}});
    auto client = std::make_shared<Client>(brokerOptions(broker, Transport::tcp, nullptr));
    EXPECT_EQ(errorText(waitResult(client->connect())),
              "network Error : socks5 proxy refused the login");
    EXPECT_EQ(own.refusedLogins(), 1);
  }
}

// A server that speaks only TLS 1.1 is refused by a context with TLS 1.2 as its minimum; the
// same server completes the handshake with a context that allows 1.1, so the minimum is what
// refuses.
TEST(MqttTls, MinimumVersionRefusesTls11) {
  TempDir dir;
  Pki pki(dir.path());
  int port = freePort();
  ChildProcess server("/usr/bin/openssl",
                      {.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                "-cert", pki.serverCertFile.string(), "-key",
                                pki.serverKeyFile.string(), "-tls1_1", "-cipher",
                                "DEFAULT@SECLEVEL=0", "-quiet"},
                       .env = {{"PATH", "/usr/bin:/bin"}}});
  waitListening(port);
  auto context = [&](int minVersion) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx.get(), pki.caFile.c_str(), nullptr);
    return ctx;
  };
  auto opts = baseOptions("ssl://127.0.0.1:" + std::to_string(port));
  opts.connectTimeout = 2s;
  opts.tls = context(TLS1_2_VERSION);
  auto strict = std::make_shared<Client>(opts);
  auto st = waitResult(strict->connect());
  EXPECT_EQ(errorText(st).rfind("network Error : tls handshake: ", 0), 0u) << errorText(st);

  opts.tls = context(TLS1_VERSION);
  auto lenient = std::make_shared<Client>(opts);
  st = waitResult(lenient->connect());
  // The handshake passes; s_server is no MQTT broker, so no CONNACK comes.
  EXPECT_EQ(errorText(st).find("tls"), std::string::npos) << errorText(st);
  EXPECT_FALSE(st.ok());
}

// The certificate must name the host of the URL: the test server certificate names 127.0.0.1
// and localhost, so a server reached as 127.0.0.2 (loopback too) is refused.
TEST(MqttTls, HostOfTheUrlIsVerified) {
  TempDir dir;
  Pki pki(dir.path());
  int port = freePort();
  ChildProcess server("/usr/bin/openssl",
                      {.args = {"s_server", "-accept", "127.0.0.2:" + std::to_string(port), "-cert",
                                pki.serverCertFile.string(), "-key", pki.serverKeyFile.string(),
                                "-quiet"},
                       .env = {{"PATH", "/usr/bin:/bin"}}});
  waitListening(port, INADDR_LOOPBACK + 1);
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx.get(), pki.caFile.c_str(), nullptr);
  auto opts = baseOptions("ssl://127.0.0.2:" + std::to_string(port));
  opts.connectTimeout = 2s;
  opts.tls = ctx;
  auto client = std::make_shared<Client>(opts);
  auto st = waitResult(client->connect());
  EXPECT_EQ(errorText(st), "network Error : tls: certificate verify failed: IP address mismatch");
}

}  // namespace
}  // namespace itest
