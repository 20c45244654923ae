// The MQTT client against a scripted fake broker (refusals, silence, malformed packets, ack
// order) and against a real mosquitto on every transport, through proxies, and against a TLS
// server that only speaks TLS 1.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "fake_broker.h"
#include "mqtt/client.h"
#include "mqtt/codec.h"

namespace itest {
namespace {

using namespace std::chrono_literals;
using mqtt::Client;
namespace codec = mqtt::codec;

// A latch-like record of what callbacks saw.
class Events {
 public:
  void add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Waits until an event starting with prefix is there; returns it.
  std::optional<std::string> waitFor(std::string_view prefix, Duration timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.rfind(prefix, 0) == 0) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return countLocked(prefix);
  }
  // Waits until n events start with prefix; true when they did within timeout.
  bool waitCount(std::string_view prefix, int n, Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(prefix) >= n; });
  }

 private:
  int countLocked(std::string_view prefix) const {
    int n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

mqtt::Options baseOptions(const std::string& url, Events* events = nullptr) {
  mqtt::Options o;
  o.broker = url;
  o.clientId = "mqtt-test-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  o.connectTimeout = 5s;
  if (events != nullptr) {
    o.onConnect = [events](Client&) { events->add("connect"); };
    o.onConnectionLost = [events](Client&, const base::Error& e) { events->add("lost " + e.text()); };
  }
  return o;
}

base::Status waitResult(const std::shared_ptr<mqtt::Token>& t, Duration timeout = 10s) {
  if (!t->waitFor(timeout)) return base::Error("token not completed in time");
  return t->result();
}

std::string errorText(const base::Status& st) { return st.ok() ? "ok" : st.error().text(); }

// ---- fake broker -------------------------------------------------------------------------

void acceptConnect(FakeConnection& c) {
  if (c.readType(codec::kConnect, 5s)) c.send(codec::encodeConnack(false, 0));
}

// Every refusal code gives its text; 3.1.1 and then 3.1 are tried, each on a new connection.
TEST(MqttFake, ConnackRefusalsAfterFallback) {
  struct Case {
    std::uint8_t code;
    const base::Error* sentinel;
    const char* text;
  };
  const Case cases[] = {
      {1, &mqtt::kErrUnacceptableProtocolVersion, "unacceptable protocol version"},
      {2, &mqtt::kErrIdentifierRejected, "identifier rejected"},
      {3, &mqtt::kErrServerUnavailable, "server Unavailable"},
      {4, &mqtt::kErrBadUserNameOrPassword, "bad user name or password"},
      {5, &mqtt::kErrNotAuthorized, "not Authorized"},
  };
  for (const auto& c : cases) {
    std::vector<int> levels;
    std::mutex mu;
    auto script = [&](FakeConnection& conn) {
      auto f = conn.readType(codec::kConnect, 5s);
      if (!f) return;
      {
        std::lock_guard lock(mu);
        levels.push_back(connectLevel(*f));
      }
      conn.send(codec::encodeConnack(false, c.code));
    };
    FakeBroker broker({script, script});
    auto client = std::make_shared<Client>(baseOptions(broker.url()));
    auto st = waitResult(client->connect());
    ASSERT_FALSE(st.ok()) << int{c.code};
    EXPECT_TRUE(base::is(st.error(), *c.sentinel)) << st.error().text();
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_FALSE(client->isConnected());
    ASSERT_TRUE(broker.waitScriptsDone(2, 5s));
    std::lock_guard lock(mu);
    EXPECT_EQ(levels, (std::vector<int>{4, 3})) << int{c.code};
  }
}

// 3.1.1 refused, 3.1 accepted: connected on 3.1, and a reconnect goes straight to 3.1.
TEST(MqttFake, FallbackTo31IsKeptForReconnects) {
  std::vector<int> levels;
  std::mutex mu;
  auto record = [&](FakeConnection& conn, std::uint8_t code) {
    auto f = conn.readType(codec::kConnect, 5s);
    if (!f) return;
    {
      std::lock_guard lock(mu);
      levels.push_back(connectLevel(*f));
    }
    conn.send(codec::encodeConnack(false, code));
    if (code == 0) conn.waitClosed(5s);
  };
  FakeBroker broker({[&](FakeConnection& c) { record(c, 1); }, [&](FakeConnection& c) { record(c, 0); },
                     [&](FakeConnection& c) { record(c, 0); }});
  auto client = std::make_shared<Client>(baseOptions(broker.url()));
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  EXPECT_TRUE(client->isConnected());
  client->disconnect(100ms);
  EXPECT_FALSE(client->isConnected());
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  client->disconnect(100ms);
  ASSERT_TRUE(broker.waitScriptsDone(3, 5s));
  std::lock_guard lock(mu);
  EXPECT_EQ(levels, (std::vector<int>{4, 3, 3}));
}

// No CONNACK at all (silence until the time-out, or the broker hanging up) also falls back;
// the outcome of the 3.1 try is what the caller sees.
TEST(MqttFake, NoConnackFallsBackThenFails) {
  struct Case {
    const char* name;
    FakeBroker::Script script;
    const char* want;
  };
  auto silent = [](FakeConnection& c) {
    c.readType(codec::kConnect, 5s);
    c.waitClosed(5s);
  };
  auto hangUp = [](FakeConnection& c) { c.readType(codec::kConnect, 5s); };
  const Case cases[] = {
      {"silent", silent, "network Error : connect timed out"},
      {"hang up", hangUp, "network Error : connection closed by the broker"},
  };
  for (const auto& c : cases) {
    FakeBroker broker({c.script, c.script});
    auto opts = baseOptions(broker.url());
    opts.connectTimeout = 1s;
    auto client = std::make_shared<Client>(opts);
    auto start = std::chrono::steady_clock::now();
    auto st = waitResult(client->connect());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errorText(st), c.want) << c.name;
    EXPECT_EQ(broker.accepted(), 2) << c.name;
    EXPECT_LT(took, 4s) << c.name;
  }
}

TEST(MqttFake, AddressErrors) {
  struct Case {
    const char* url;
    const char* prefix;
  };
  // A port nobody listens on: bind one and close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string closed = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const Case cases[] = {
      {"quic://127.0.0.1:1", "network Error : unknown protocol"},
      {"tcp://127.0.0.1:notaport", "no servers defined to connect to"},
      {closed.c_str(), "network Error : dial tcp 127.0.0.1:"},
      {"unix:///nonexistent/mqtt.sock", "network Error : dial unix /nonexistent/mqtt.sock"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<Client>(baseOptions(c.url));
    auto st = waitResult(client->connect());
    ASSERT_FALSE(st.ok()) << c.url;
    EXPECT_EQ(st.error().text().rfind(c.prefix, 0), 0u) << c.url << ": " << st.error().text();
  }
}

// No PINGRESP: lost with the ping text after keep-alive + ping time-out, and no DISCONNECT.
TEST(MqttFake, MissingPingrespLosesWithoutDisconnect) {
  std::vector<std::uint8_t> types;
  FakeBroker broker({[&](FakeConnection& c) {
    acceptConnect(c);
    c.waitClosed(10s);
    for (const auto& f : c.received()) types.push_back(static_cast<std::uint8_t>(f.header >> 4));
  }});
  Events events;
  auto opts = baseOptions(broker.url(), &events);
  opts.keepAlive = 1s;
  opts.pingTimeout = 1s;
  auto client = std::make_shared<Client>(opts);
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  auto start = std::chrono::steady_clock::now();
  auto lost = events.waitFor("lost", 6s);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(*lost, "lost pingresp not received, disconnecting");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_FALSE(client->isConnected());
  ASSERT_TRUE(broker.waitScriptsDone(1, 10s));
  EXPECT_EQ(types, (std::vector<std::uint8_t>{codec::kConnect, codec::kPingreq}));
  EXPECT_EQ(errorText(waitResult(client->publish("t", 1, false, "x"))), "not connected");
  EXPECT_EQ(events.count("lost"), 1);
}

// A PINGRESP in time keeps the connection.
TEST(MqttFake, PingrespKeepsConnection) {
  FakeBroker broker({[&](FakeConnection& c) {
    acceptConnect(c);
    for (int i = 0; i < 3; ++i) {
      if (!c.readType(codec::kPingreq, 5s)) return;
      c.send(codec::encodePingresp());
    }
    c.waitClosed(5s);
  }});
  Events events;
  auto opts = baseOptions(broker.url(), &events);
  opts.keepAlive = 1s;
  opts.pingTimeout = 1s;
  auto client = std::make_shared<Client>(opts);
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(events.count("lost"), 0);
  client->disconnect(100ms);
}

// Malformed packets end the connection as lost with a clear reason.
TEST(MqttFake, MalformedPacketsLoseTheConnection) {
  auto raw = [](std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      {"remaining length", raw({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "malformed packet"},
      {"PUBLISH topic past end", raw({0x30, 3, 0, 9, 't'}), "malformed packet"},
      {"PUBACK flags", raw({0x42, 2, 0, 1}), "malformed packet"},
      {"second CONNACK", codec::encodeConnack(false, 0), "unexpected CONNACK"},
      {"SUBSCRIBE from broker", raw({0x82, 6, 0, 1, 0, 1, 't', 0}), "unexpected packet type 8"},
  };
  for (const auto& c : cases) {
    FakeBroker broker({[&](FakeConnection& conn) {
      acceptConnect(conn);
      conn.send(c.bytes);
      conn.waitClosed(5s);
    }});
    Events events;
    auto client = std::make_shared<Client>(baseOptions(broker.url(), &events));
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok") << c.name;
    auto lost = events.waitFor("lost", 5s);
    ASSERT_TRUE(lost.has_value()) << c.name;
    EXPECT_NE(lost->find(c.want), std::string::npos) << c.name << ": " << *lost;
    EXPECT_FALSE(client->isConnected());
  }
}

// The PUBACK of a received QoS 1 message follows the handler's return; meanwhile the client
// keeps working (its own publish is acknowledged while the handler still runs).
TEST(MqttFake, PubackAfterHandlerReturns) {
  std::vector<std::string> seen;  // broker side, in order
  FakeBroker broker({[&](FakeConnection& c) {
    acceptConnect(c);
    auto sub = c.readType(codec::kSubscribe, 5s);
    if (!sub) return;
    c.send(codec::encodeSuback(packetId(*sub), {1}));
    c.send(*codec::encodePublish("in/x", "hello", 1, false, 77));
    for (int i = 0; i < 2; ++i) {
      auto f = c.read(5s);
      if (!f) return;
      auto type = f->header >> 4;
      if (type == codec::kPublish) {
        seen.push_back("publish");
        c.send(codec::encodePuback(packetId(*f)));
      } else if (type == codec::kPuback) {
        seen.push_back("puback " + std::to_string(packetId(*f)));
      }
    }
    c.waitClosed(5s);
  }});
  auto client = std::make_shared<Client>(baseOptions(broker.url()));
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  mqtt::Message got;
  auto sub = client->subscribe("in/#", 1, [&](Client&, const mqtt::Message& m) {
    got = m;
    entered.set_value();
    releaseFuture.wait();
  });
  ASSERT_EQ(errorText(waitResult(sub)), "ok");
  EXPECT_EQ(sub->subackCode(), 1);
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(errorText(waitResult(client->publish("out", 1, false, "x"), 5s)), "ok");
  release.set_value();
  client->disconnect(2s);
  ASSERT_TRUE(broker.waitScriptsDone(1, 5s));
  EXPECT_EQ(seen, (std::vector<std::string>{"publish", "puback 77"}));
  EXPECT_EQ(got.topic, "in/x");
  EXPECT_EQ(got.payload, "hello");
  EXPECT_EQ(got.qos, 1);
}

// The last reference dropped on a handler task, and disconnect from the on-connect task: no
// deadlock, no thread left behind (the sanitizer builds check the latter).
TEST(MqttFake, ClientEndsOnItsOwnTasks) {
  FakeBroker broker({[&](FakeConnection& c) {
                       acceptConnect(c);
                       auto sub = c.readType(codec::kSubscribe, 5s);
                       if (!sub) return;
                       c.send(codec::encodeSuback(packetId(*sub), {0}));
                       c.send(*codec::encodePublish("t", "bye", 0, false, 0));
                       c.waitClosed(5s);
                     },
                     [&](FakeConnection& c) {
                       acceptConnect(c);
                       c.waitClosed(5s);
                     }});
  std::promise<void> gone;
  {
    auto client = std::make_shared<Client>(baseOptions(broker.url()));
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
    auto holder = std::make_shared<std::shared_ptr<Client>>(client);
    std::mutex mu;
    ASSERT_EQ(errorText(waitResult(client->subscribe("t", 0, [&, holder](Client&, const mqtt::Message&) {
                std::lock_guard lock(mu);
                holder->reset();
                gone.set_value();
              }))),
              "ok");
    client.reset();
  }
  ASSERT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);

  std::promise<void> disconnected;
  auto opts = baseOptions(broker.url());
  opts.onConnect = [&](Client& c) {
    c.disconnect(100ms);
    disconnected.set_value();
  };
  auto client = std::make_shared<Client>(opts);
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  ASSERT_EQ(disconnected.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(client->isConnected());
}

// Many threads publish at once; every QoS 1 publish is acknowledged.
TEST(MqttFake, ConcurrentPublishers) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  FakeBroker broker({[&](FakeConnection& c) {
    acceptConnect(c);
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto f = c.readType(codec::kPublish, 5s);
      if (!f) return;
      c.send(codec::encodePuback(packetId(*f)));
    }
    c.waitClosed(5s);
  }});
  auto client = std::make_shared<Client>(baseOptions(broker.url()));
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::shared_ptr<mqtt::Token>> tokens;
      for (int i = 0; i < kEach; ++i) tokens.push_back(client->publish("p", 1, false, "x"));
      for (auto& tok : tokens) ok += waitResult(tok).ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  client->disconnect(1s);
}

// ---- mosquitto on every transport ----------------------------------------------------------

std::shared_ptr<SSL_CTX> testTls(const Mosquitto& broker, bool clientCert) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), broker.caFile().c_str(), nullptr), 1);
  if (clientCert) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), broker.pki().clientCertFile.c_str(),
                                           SSL_FILETYPE_PEM),
              1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), broker.pki().clientKeyFile.c_str(),
                                          SSL_FILETYPE_PEM),
              1);
  }
  return ctx;
}

mqtt::Options brokerOptions(const Mosquitto& broker, Transport t, Events* events) {
  auto o = baseOptions(broker.url(t), events);
  if (t == Transport::tls || t == Transport::wss || t == Transport::mtls) {
    o.tls = testTls(broker, t == Transport::mtls);
  }
  return o;
}

class MqttTransport : public ::testing::TestWithParam<Transport> {};

// The whole life of a client on one transport: connect, subscribe, QoS 1 both ways, will after
// an unclean end and not after disconnect, lost when the broker stops, publish refused while
// down, reconnect of the same client.
TEST_P(MqttTransport, Lifecycle) {
  Transport t = GetParam();
  Mosquitto broker;
  MqttCli cli(broker);
  std::string prefix = std::string("life/") + transportName(t);

  Events events;
  Events received;
  auto opts = brokerOptions(broker, t, &events);
  opts.will = mqtt::Will{prefix + "/will", std::string("gone\0!", 6), 1, false};
  auto client = std::make_shared<Client>(opts);
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  ASSERT_TRUE(events.waitFor("connect", 5s));
  EXPECT_TRUE(client->isConnected());

  auto sub = client->subscribe(prefix + "/in", 1, [&](Client&, const mqtt::Message& m) {
    received.add("msg " + m.topic + " " + m.payload + " " + std::to_string(m.qos));
  });
  ASSERT_EQ(errorText(waitResult(sub)), "ok");
  EXPECT_EQ(sub->subackCode(), 1);
  cli.publish(prefix + "/in", "to-client", 1);
  EXPECT_TRUE(received.waitFor("msg " + prefix + "/in to-client 1", 5s));

  auto outSub = cli.subscribe(prefix + "/out", 1);
  std::string big(5000, 'b');
  ASSERT_EQ(errorText(waitResult(client->publish(prefix + "/out", 1, false, "from-client"))), "ok");
  ASSERT_EQ(errorText(waitResult(client->publish(prefix + "/out", 1, false, big))), "ok");
  auto m = outSub->next(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, "from-client");
  m = outSub->next(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload.size(), big.size());

  // Unclean end (destroyed without DISCONNECT): the broker publishes the will.
  auto willSub = cli.subscribe(prefix + "/will", 1);
  {
    auto dyingOpts = opts;
    dyingOpts.clientId += "-dying";
    dyingOpts.onConnect = nullptr;
    dyingOpts.onConnectionLost = nullptr;
    auto dying = std::make_shared<Client>(dyingOpts);
    ASSERT_EQ(errorText(waitResult(dying->connect())), "ok");
  }
  auto will = willSub->next(5s);
  ASSERT_TRUE(will.has_value());
  EXPECT_EQ(will->payload, std::string("gone\0!", 6));
  // Disconnect: no will.
  {
    auto polite = opts;
    polite.clientId += "-polite";
    polite.onConnect = nullptr;
    polite.onConnectionLost = nullptr;
    auto c = std::make_shared<Client>(polite);
    ASSERT_EQ(errorText(waitResult(c->connect())), "ok");
    c->disconnect(500ms);
    EXPECT_FALSE(c->isConnected());
  }
  EXPECT_FALSE(willSub->next(1500ms).has_value());

  // The broker goes away: lost with a reason, publish fails at once.
  broker.stop();
  auto lost = events.waitFor("lost ", 10s);
  ASSERT_TRUE(lost.has_value());
  EXPECT_GT(lost->size(), std::string("lost ").size());
  EXPECT_FALSE(client->isConnected());
  auto start = std::chrono::steady_clock::now();
  auto refused = client->publish(prefix + "/out", 1, false, "while-down");
  ASSERT_TRUE(refused->waitFor(0ms));
  EXPECT_EQ(errorText(refused->result()), "not connected");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  auto down = waitResult(client->connect());
  EXPECT_EQ(errorText(down).rfind("network Error : ", 0), 0u) << errorText(down);

  // Back again: the same client reconnects, on-connect runs again, traffic flows.
  broker.start();
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  EXPECT_TRUE(events.waitCount("connect", 2, 5s));
  auto outSub2 = MqttCli(broker).subscribe(prefix + "/out", 1);
  ASSERT_EQ(errorText(waitResult(client->publish(prefix + "/out", 1, false, "again"))), "ok");
  auto again = outSub2->next(5s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->payload, "again");
  client->disconnect(500ms);
  EXPECT_EQ(events.count("lost"), 1);
}

INSTANTIATE_TEST_SUITE_P(All, MqttTransport, ::testing::ValuesIn(kAllTransports),
                         [](const ::testing::TestParamInfo<Transport>& p) { return std::string(transportName(p.param)); });

// The dynamic-security plugin refuses a subscription with SUBACK 128; wrong passwords get
// CONNACK 5 on both protocol versions.
TEST(MqttMosquitto, DynsecRefusals) {
  Mosquitto broker({.auth = Auth::dynsec, .accounts = {{"agent-a", "pw-a"}}});
  broker.denySubscribe("agent-a", "secret/cmd");
  auto opts = baseOptions(broker.url(Transport::tcp));
  opts.user = "agent-a";
  opts.password = "pw-a";
  auto client = std::make_shared<Client>(opts);
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  auto denied = client->subscribe("secret/cmd", 1, [](Client&, const mqtt::Message&) {});
  ASSERT_EQ(errorText(waitResult(denied)), "ok");
  EXPECT_EQ(denied->subackCode(), 0x80);
  auto allowed = client->subscribe("open/x", 1, [](Client&, const mqtt::Message&) {});
  ASSERT_EQ(errorText(waitResult(allowed)), "ok");
  EXPECT_EQ(allowed->subackCode(), 1);
  client->disconnect(200ms);

  opts.password = "wrong";
  auto wrong = std::make_shared<Client>(opts);
  auto st = waitResult(wrong->connect());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::is(st.error(), mqtt::kErrNotAuthorized)) << st.error().text();

  // User information in the URL replaces user and password.
  auto viaUrl = baseOptions("tcp://agent-a:pw-a@127.0.0.1:" + std::to_string(broker.port(Transport::tcp)));
  viaUrl.user = "agent-a";
  viaUrl.password = "wrong";
  auto urlClient = std::make_shared<Client>(viaUrl);
  EXPECT_EQ(errorText(waitResult(urlClient->connect())), "ok");
  urlClient->disconnect(200ms);
}

// Without a context of the caller's, the system roots apply: the test CA is unknown.
TEST(MqttMosquitto, DefaultTlsContextVerifiesTheServer) {
  Mosquitto broker;
  for (Transport t : {Transport::tls, Transport::wss}) {
    auto client = std::make_shared<Client>(baseOptions(broker.url(t)));
    auto st = waitResult(client->connect());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("certificate verify failed"), std::string::npos)
        << st.error().text();
  }
}

}  // namespace
}  // namespace itest
