// The MQTT client against a scripted fake broker (refusals, silence, malformed packets, ack
// order) and against a real mosquitto on every transport, through proxies, and against a TLS
// server that only speaks TLS 1.1.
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

// The handlers share the events: a handler task may still run after the test has let go of the
// client, which its tasks keep alive.
mqtt::Options baseOptions(const std::string& url, std::shared_ptr<Events> events = nullptr) {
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

// Lets go of the client once none of its tasks holds it any more (a lost or on-connect task
// still returning from the handler that the test has just heard from), so that it ends here with
// its tasks joined, not on one of them while the test program exits.
void letGo(std::shared_ptr<Client>& client) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  client.reset();
}

// ---- fake broker -------------------------------------------------------------------------

void acceptConnect(FakeConnection& c) {
  if (c.readType(codec::kConnect, 5s)) c.send(codec::encodeConnack(false, 0));
}

// Every refusal code gives its text. Only CONNACK 1 (the broker does not speak 3.1.1) leads to a
// second try as 3.1 on a new connection; codes 2-5 answer the login itself and stand (a broker
// that refuses 3.1 client ids over 23 characters would otherwise turn a wrong password into
// "identifier rejected").
TEST(MqttFake, ConnackRefusals) {
  struct Case {
    std::uint8_t code;
    const base::Error* sentinel;
    const char* text;
    std::vector<int> levels;
  };
  const Case cases[] = {
      {1, &mqtt::kErrUnacceptableProtocolVersion, "unacceptable protocol version", {4, 3}},
      {2, &mqtt::kErrIdentifierRejected, "identifier rejected", {4}},
      {3, &mqtt::kErrServerUnavailable, "server Unavailable", {4}},
      {4, &mqtt::kErrBadUserNameOrPassword, "bad user name or password", {4}},
      {5, &mqtt::kErrNotAuthorized, "not Authorized", {4}},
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
    ASSERT_TRUE(broker.waitScriptsDone(static_cast<int>(c.levels.size()), 5s));
    std::this_thread::sleep_for(100ms);  // room for a second try that must not come
    EXPECT_EQ(broker.accepted(), static_cast<int>(c.levels.size())) << int{c.code};
    std::lock_guard lock(mu);
    EXPECT_EQ(levels, c.levels) << int{c.code};
  }
}

// The 3.1.1 login refused with CONNACK 4, and a 3.1 try would be refused with CONNACK 2 (aedes
// takes no 3.1 client id over 23 characters): the caller hears of the password.
TEST(MqttFake, WrongPasswordIsNotHiddenBehindThe31Answer) {
  FakeBroker broker({[](FakeConnection& c) {
                       if (c.readType(codec::kConnect, 5s)) c.send(codec::encodeConnack(false, 4));
                     },
                     [](FakeConnection& c) {
                       if (c.readType(codec::kConnect, 5s)) c.send(codec::encodeConnack(false, 2));
                     }});
  auto opts = baseOptions(broker.url());
  opts.clientId = "tova-agent-buero-1-0123abcd";  // 27 characters, as the agent's
  auto client = std::make_shared<Client>(opts);
  auto st = waitResult(client->connect());
  EXPECT_EQ(errorText(st), "bad user name or password");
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
  auto events = std::make_shared<Events>();
  auto opts = baseOptions(broker.url(), events);
  opts.keepAlive = 1s;
  opts.pingTimeout = 1s;
  auto client = std::make_shared<Client>(opts);
  // Before the CONNECT is sent: the keep-alive counts from it, and this thread may get its turn
  // long after the connect has completed.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  auto lost = events->waitFor("lost", 8s);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(*lost, "lost pingresp not received, disconnecting");
  auto took = std::chrono::steady_clock::now() - start;
  // About 2 s; the upper bound leaves room for a loaded machine and still tells a ping time-out
  // from a connection that hangs until the broker closes it at 10 s.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_FALSE(client->isConnected());
  ASSERT_TRUE(broker.waitScriptsDone(1, 10s));
  EXPECT_EQ(types, (std::vector<std::uint8_t>{codec::kConnect, codec::kPingreq}));
  EXPECT_EQ(errorText(waitResult(client->publish("t", 1, false, "x"))), "not connected");
  EXPECT_EQ(events->count("lost"), 1);
  letGo(client);
}

// A PINGRESP in time keeps the connection.
TEST(MqttFake, PingrespKeepsConnection) {
  // Every PINGREQ is answered until the client closes, so that the check below may come late.
  auto answered = std::make_shared<Events>();
  FakeBroker broker({[answered](FakeConnection& c) {
    acceptConnect(c);
    while (auto f = c.read(10s)) {
      if ((f->header >> 4) != codec::kPingreq) continue;
      c.send(codec::encodePingresp());
      answered->add("pingresp");
    }
  }});
  auto events = std::make_shared<Events>();
  auto opts = baseOptions(broker.url(), events);
  opts.keepAlive = 1s;
  opts.pingTimeout = 1s;
  auto client = std::make_shared<Client>(opts);
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  // Three rounds of keep-alive: well beyond keep-alive plus ping time-out.
  ASSERT_TRUE(answered->waitCount("pingresp", 3, 10s));
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(events->count("lost"), 0);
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
    auto events = std::make_shared<Events>();
    auto client = std::make_shared<Client>(baseOptions(broker.url(), events));
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok") << c.name;
    auto lost = events->waitFor("lost", 5s);
    ASSERT_TRUE(lost.has_value()) << c.name;
    EXPECT_NE(lost->find(c.want), std::string::npos) << c.name << ": " << *lost;
    EXPECT_FALSE(client->isConnected());
    letGo(client);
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
  // Shared with the handler, whose task may outlive this test's hold on the client.
  struct Handoff {
    std::promise<mqtt::Message> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto handoff = std::make_shared<Handoff>();
  auto sub = client->subscribe("in/#", 1, [handoff](Client&, const mqtt::Message& m) {
    handoff->entered.set_value(m);
    handoff->released.wait();
  });
  ASSERT_EQ(errorText(waitResult(sub)), "ok");
  EXPECT_EQ(sub->subackCode(), 1);
  std::future<mqtt::Message> entered = handoff->entered.get_future();
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(errorText(waitResult(client->publish("out", 1, false, "x"), 5s)), "ok");
  handoff->release.set_value();
  client->disconnect(2s);
  ASSERT_TRUE(broker.waitScriptsDone(1, 5s));
  EXPECT_EQ(seen, (std::vector<std::string>{"publish", "puback 77"}));
  const mqtt::Message got = entered.get();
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
  // The promises are shared with the handlers, whose tasks outlive the test's hold on the client.
  auto gone = std::make_shared<std::promise<void>>();
  {
    auto client = std::make_shared<Client>(baseOptions(broker.url()));
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
    auto holder = std::make_shared<std::shared_ptr<Client>>(client);
    ASSERT_EQ(errorText(waitResult(client->subscribe("t", 0, [gone, holder](Client&, const mqtt::Message&) {
                holder->reset();
                gone->set_value();
              }))),
              "ok");
    client.reset();
  }
  ASSERT_EQ(gone->get_future().wait_for(5s), std::future_status::ready);
  // The client ends on its handler task once the handler returns: the connection closes.
  ASSERT_TRUE(broker.waitScriptsDone(1, 5s));

  auto disconnected = std::make_shared<std::promise<void>>();
  auto opts = baseOptions(broker.url());
  opts.onConnect = [disconnected](Client& c) {
    c.disconnect(100ms);
    disconnected->set_value();
  };
  auto client = std::make_shared<Client>(opts);
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  ASSERT_EQ(disconnected->get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(client->isConnected());
  letGo(client);
}

// With ordered delivery the messages reach the handler one at a time, in the order in which the
// broker sent them, and are acknowledged in that order; without it they overlap.
TEST(MqttFake, OrderedDeliveryKeepsTheBrokersOrder) {
  constexpr int kMessages = 40;
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    // Shared with the broker's script and with the handler, whose task may outlive this test's
    // hold on the client.
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::string> payloads;
      bool firstIn = false;  // the handler has begun with the first message
      int inside = 0;
      int mostInside = 0;
    };
    auto seen = std::make_shared<Seen>();
    auto acks = std::make_shared<std::vector<std::uint16_t>>();  // broker side, in order
    FakeBroker broker({[acks, seen](FakeConnection& c) {
      acceptConnect(c);
      auto sub = c.readType(codec::kSubscribe, 5s);
      if (!sub) return;
      c.send(codec::encodeSuback(packetId(*sub), {1}));
      for (int i = 0; i < kMessages; ++i) {
        // The others are sent once the first is being handled, so they arrive meanwhile.
        if (i == 1) {
          std::unique_lock lock(seen->mu);
          seen->cv.wait_for(lock, 10s, [&] { return seen->firstIn; });
        }
        c.send(*codec::encodePublish("in", std::to_string(i), 1, false,
                                     static_cast<std::uint16_t>(i + 1)));
      }
      while (acks->size() < static_cast<std::size_t>(kMessages)) {
        auto ack = c.readType(codec::kPuback, 10s);
        if (!ack) return;
        acks->push_back(packetId(*ack));
      }
      c.waitClosed(5s);
    }});
    mqtt::Options o = baseOptions(broker.url());
    o.orderedDelivery = ordered;
    auto client = std::make_shared<Client>(std::move(o));
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
    auto sub = client->subscribe("in", 1, [seen, ordered](Client&, const mqtt::Message& m) {
      {
        std::lock_guard lock(seen->mu);
        seen->mostInside = std::max(seen->mostInside, ++seen->inside);
        if (m.payload == "0") seen->firstIn = true;
      }
      seen->cv.notify_all();
      // The first message is slow: with ordered delivery the others wait meanwhile; without it,
      // it waits until another one has been handled beside it (after a fixed sleep, a late io
      // thread could still hand the others over one after the other).
      if (m.payload == "0") {
        if (ordered) {
          std::this_thread::sleep_for(200ms);
        } else {
          std::unique_lock lock(seen->mu);
          seen->cv.wait_for(lock, 5s, [&] { return !seen->payloads.empty(); });
        }
      }
      std::lock_guard lock(seen->mu);
      --seen->inside;
      seen->payloads.push_back(m.payload);
      seen->cv.notify_all();
    });
    ASSERT_EQ(errorText(waitResult(sub)), "ok");
    {
      std::unique_lock lock(seen->mu);
      ASSERT_TRUE(seen->cv.wait_for(
          lock, 10s, [&] { return seen->payloads.size() == static_cast<std::size_t>(kMessages); }));
    }
    client->disconnect(2s);
    ASSERT_TRUE(broker.waitScriptsDone(1, 10s));
    letGo(client);
    std::vector<std::string> inOrder;
    std::vector<std::uint16_t> ackOrder;
    for (int i = 0; i < kMessages; ++i) {
      inOrder.push_back(std::to_string(i));
      ackOrder.push_back(static_cast<std::uint16_t>(i + 1));
    }
    if (ordered) {
      EXPECT_EQ(seen->mostInside, 1);
      EXPECT_EQ(seen->payloads, inOrder);
      EXPECT_EQ(*acks, ackOrder);
    } else {
      EXPECT_GT(seen->mostInside, 1);
      EXPECT_NE(seen->payloads, inOrder);
    }
  }
}

// disconnect waits for an unacknowledged publish up to its quiesce time, then sends DISCONNECT;
// a publish still unacknowledged then fails.
TEST(MqttFake, DisconnectQuiesce) {
  struct Case {
    const char* name;
    Duration ackDelay;  // negative: never
    Duration quiesce;
    bool publishOk;
  };
  const Case cases[] = {
      {"ack within quiesce", 300ms, 3s, true},
      {"no ack", -1ms, 300ms, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> types;
    FakeBroker broker({[&](FakeConnection& conn) {
      acceptConnect(conn);
      auto pub = conn.readType(codec::kPublish, 5s);
      if (!pub) return;
      if (c.ackDelay >= 0ms) {
        std::this_thread::sleep_for(c.ackDelay);
        conn.send(codec::encodePuback(packetId(*pub)));
      }
      conn.waitClosed(5s);
      for (const auto& f : conn.received()) types.push_back(static_cast<std::uint8_t>(f.header >> 4));
    }});
    auto events = std::make_shared<Events>();
    auto client = std::make_shared<Client>(baseOptions(broker.url(), events));
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok") << c.name;
    auto tok = client->publish("q", 1, false, "x");
    auto start = std::chrono::steady_clock::now();
    client->disconnect(std::chrono::duration_cast<std::chrono::milliseconds>(c.quiesce));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, c.quiesce + 1s) << c.name;
    ASSERT_TRUE(tok->waitFor(1s)) << c.name;
    EXPECT_EQ(tok->result().ok(), c.publishOk) << c.name << ": " << errorText(tok->result());
    ASSERT_TRUE(broker.waitScriptsDone(1, 5s)) << c.name;
    EXPECT_EQ(types, (std::vector<std::uint8_t>{codec::kConnect, codec::kPublish, codec::kDisconnect}))
        << c.name;
    EXPECT_EQ(events->count("lost"), 0) << c.name;
  }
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

mqtt::Options brokerOptions(const Mosquitto& broker, Transport t,
                            std::shared_ptr<Events> events) {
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

  auto events = std::make_shared<Events>();
  auto received = std::make_shared<Events>();  // shared with the handler, like events
  auto opts = brokerOptions(broker, t, events);
  opts.will = mqtt::Will{prefix + "/will", std::string("gone\0!", 6), 1, false};
  auto client = std::make_shared<Client>(opts);
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  ASSERT_TRUE(events->waitFor("connect", 5s));
  EXPECT_TRUE(client->isConnected());

  auto sub = client->subscribe(prefix + "/in", 1, [received](Client&, const mqtt::Message& m) {
    received->add("msg " + m.topic + " " + m.payload + " " + std::to_string(m.qos));
  });
  ASSERT_EQ(errorText(waitResult(sub)), "ok");
  EXPECT_EQ(sub->subackCode(), 1);
  cli.publish(prefix + "/in", "to-client", 1);
  EXPECT_TRUE(received->waitFor("msg " + prefix + "/in to-client 1", 5s));

  auto outSub = cli.subscribe(prefix + "/out", 1);
  ASSERT_EQ(errorText(waitResult(client->publish(prefix + "/out", 1, false, "from-client"))), "ok");
  auto m = outSub->next(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, "from-client");
  // A message larger than any single read, to the client itself and back.
  std::string big(300000, 'b');
  ASSERT_EQ(errorText(waitResult(client->publish(prefix + "/in", 1, false, big))), "ok");
  EXPECT_TRUE(received->waitFor("msg " + prefix + "/in " + big + " 1", 5s));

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
  auto lost = events->waitFor("lost ", 10s);
  ASSERT_TRUE(lost.has_value());
  EXPECT_GT(lost->size(), std::string("lost ").size());
  EXPECT_FALSE(client->isConnected());
  auto start = std::chrono::steady_clock::now();
  auto refused = client->publish(prefix + "/out", 1, false, "while-down");
  ASSERT_TRUE(refused->waitFor(0ms));
  EXPECT_EQ(errorText(refused->result()), "not connected");
  // At once, not after a connect time-out; with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto down = waitResult(client->connect());
  EXPECT_EQ(errorText(down).rfind("network Error : ", 0), 0u) << errorText(down);

  // Back again: the same client reconnects, on-connect runs again, traffic flows.
  broker.start();
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  EXPECT_TRUE(events->waitCount("connect", 2, 5s));
  auto outSub2 = MqttCli(broker).subscribe(prefix + "/out", 1);
  ASSERT_EQ(errorText(waitResult(client->publish(prefix + "/out", 1, false, "again"))), "ok");
  auto again = outSub2->next(5s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->payload, "again");
  client->disconnect(500ms);
  EXPECT_EQ(events->count("lost"), 1);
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

// With reconnect set, a lost connection comes back by itself: the first try at once, then with
// the delays given; the subscriptions are made again (messages published after it reach the old
// handlers); watchers hear of the loss and of the return; disconnect ends the trying.
TEST(MqttMosquitto, ReconnectsAndSubscribesAgain) {
  Mosquitto broker;
  auto opts = baseOptions(broker.url(Transport::tcp));
  opts.reconnect = mqtt::Options::Reconnect{.first = 100ms, .max = 400ms};
  Events events;
  opts.onConnectionLost = [&](Client&, const base::Error&) { events.add("lost"); };
  auto client = std::make_shared<Client>(opts);
  const std::uint64_t watch = client->watch([&](bool up) { events.add(up ? "up" : "down"); });
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  ASSERT_EQ(errorText(waitResult(client->subscribe(
                "re/+", 1, [&](Client&, const mqtt::Message& m) { events.add("got " + m.payload); }))),
            "ok");
  MqttCli cli(broker);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    broker.kill();
    ASSERT_TRUE(events.waitCount("down", round, 10s));
    EXPECT_FALSE(client->isConnected());
    // Away for a while: the tries go on, each at most 400 ms apart.
    std::this_thread::sleep_for(1s);
    broker.start();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(events.waitCount("up", round + 1, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - back, 1s);
    EXPECT_TRUE(client->isConnected());
    const std::string payload = "after restart " + std::to_string(round);
    // The SUBSCRIBE goes out first on the new connection; its SUBACK may still be on its way.
    for (int i = 0; i < 50 && !events.waitFor("got " + payload, 100ms); ++i) {
      cli.publish("re/x", payload);
    }
    EXPECT_TRUE(events.waitFor("got " + payload, 1s));
  }
  EXPECT_EQ(events.count("lost"), 2);
  client->disconnect(200ms);
  broker.kill();
  broker.start();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(events.count("up"), 3);
  client->unwatch(watch);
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

// ---- proxies and the TLS minimum ------------------------------------------------------------

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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

// Sets environment variables for the life of the object (the client reads them when it dials).
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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

// ---- hostile peers and limits ---------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A number of /proc/self/status ("VmRSS" in KiB, "Threads"), or -1.
long procStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// True when text holds only valid UTF-8 of graphic characters and blanks: nothing that could
// move the cursor, change colours, turn the direction of text or break a line on a console.
bool consoleSafe(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = base::unicode::decode(text, i);
    if (!d.valid || d.rune < 0x20 || !base::unicode::isGraphic(d.rune)) return false;
    i += d.length;
  }
  return true;
}

// A status reason from an HTTP proxy or from the server of a WebSocket upgrade is the peer's
// text: the error shows it escaped, whoever logs it.
TEST(MqttFake, PeerReasonPhrasesAreRendered) {
  struct Case {
    const char* name;
    std::string reason;
    std::string shown;
  };
  const Case cases[] = {
      {"C1 CSI", "Forbidden \302\23331mrot", "Forbidden \\u009b31mrot"},  // U+009B, "31m"
      {"right-to-left override", "ok \xE2\x80\xAEgpj.exe", "ok \\u202egpj.exe"},
      {"line separator", "one\xE2\x80\xA8two", "one\\u2028two"},
      {"invalid UTF-8", "bad \xFF\xFE\xC3", "bad \\xff\\xfe\\xc3"},
      {"lone C1 byte", "x\2332J", "x\\x9b2J"},  // 0x9B, "2J"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = [&c](int status) {
      return [&c, status](FakeConnection& conn) {
        if (!conn.readHttpHead(5s)) return;
        conn.send("HTTP/1.1 " + std::to_string(status) + " " + c.reason +
                  "\r\nContent-Length: 0\r\n\r\n");
        conn.waitClosed(5s);
      };
    };
    {
      // HTTPS_PROXY's answer to CONNECT. The broker's name is for the proxy to look up.
      FakeBroker proxy({answer(407)});
      ScopedEnv env(
          {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}, {"NO_PROXY", "-"}});
      auto client = std::make_shared<Client>(baseOptions("wss://broker.invalid:8883/mqtt"));
      auto st = waitResult(client->connect());
      EXPECT_EQ(errorText(st), "network Error : proxy CONNECT broker.invalid:8883: 407 " + c.shown);
      EXPECT_TRUE(consoleSafe(errorText(st))) << errorText(st);
    }
    {
      // The server's refusal of a WebSocket upgrade.
      FakeBroker server({answer(403)});
      ScopedEnv env({{"HTTP_PROXY", ""}, {"http_proxy", ""}});
      auto client = std::make_shared<Client>(
          baseOptions("ws://127.0.0.1:" + std::to_string(server.port()) + "/mqtt"));
      auto st = waitResult(client->connect());
      EXPECT_EQ(errorText(st), "network Error : websocket handshake: 403 " + c.shown);
      EXPECT_TRUE(consoleSafe(errorText(st))) << errorText(st);
    }
  }
}

// A WebSocket close frame instead of a CONNACK (RabbitMQ's Web MQTT refuses a login so): the
// broker's code and reason are in the error, rendered; a reason that names a refused login is
// that refusal (no 3.1 try after it), any other is a network error after which 3.1 is tried.
TEST(MqttFake, WebSocketCloseBeforeConnack) {
  struct Case {
    int code;
    std::string reason;
    const base::Error* sentinel;  // null: a network error
    std::string text;
    int connections;
  };
  const Case cases[] = {
      {1002, "unauthenticated", &mqtt::kErrBadUserNameOrPassword,
       "bad user name or password (websocket closed by the broker with 1002 unauthenticated)", 1},
      {1000, "not_authorized", &mqtt::kErrNotAuthorized,
       "not Authorized (websocket closed by the broker with 1000 not_authorized)", 1},
      {1001, "going away", nullptr,
       "network Error : websocket closed by the broker with 1001 \"going away\"", 2},
      {1002, "\xE2\x80\xAEunauthenticated", nullptr,
       "network Error : websocket closed by the broker with 1002 \"\\u202eunauthenticated\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto script = [&c](FakeConnection& conn) {
      if (!wsAccept(conn, 5s) || !wsReadFrame(conn, 5s)) return;  // the CONNECT
      conn.send(wsCloseFrame(c.code, c.reason));
      // RabbitMQ drops the TCP connection right behind its frame, before the client's answer.
    };
    FakeBroker server({script, script});
    ScopedEnv env({{"HTTP_PROXY", ""}, {"http_proxy", ""}});
    auto client = std::make_shared<Client>(
        baseOptions("ws://127.0.0.1:" + std::to_string(server.port()) + "/mqtt"));
    auto st = waitResult(client->connect());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.text);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::is(st.error(), *c.sentinel));
    }
    EXPECT_TRUE(consoleSafe(st.error().text()));
    ASSERT_TRUE(server.waitScriptsDone(c.connections, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

// A packet over the limit ends the connection as soon as its fixed header is in, also when it
// claims 256 MiB and its sender keeps sending; packets up to the limit are delivered, and a
// large one leaves no memory behind.
TEST(MqttFake, IncomingPacketLimit) {
  struct Case {
    const char* name;
    std::size_t limit;      // 0: the default
    std::string head;       // sent first: a whole packet, or the start of one
    std::size_t junk;       // bytes sent after it
    std::string lost;       // "": the message is delivered
    std::size_t delivered;  // its payload size
  };
  // The payload size that makes a QoS 0 PUBLISH on topic "t" exactly total bytes long.
  auto payloadFor = [](std::size_t total) {
    for (std::size_t lenBytes = 1; lenBytes <= 4; ++lenBytes) {
      std::size_t remaining = total - 1 - lenBytes;
      std::size_t need = remaining < 128 ? 1 : remaining < 16384 ? 2 : remaining < 2097152 ? 3 : 4;
      if (need == lenBytes) return remaining - 3;
    }
    return std::size_t{0};
  };
  auto publishOf = [&](std::size_t total) {
    auto p = *codec::encodePublish("t", std::string(payloadFor(total), 'p'), 0, false, 0);
    EXPECT_EQ(p.size(), total);
    return p;
  };
  const std::string claims256MiB = {'\x30', '\xFF', '\xFF', '\xFF', '\x7F'};
  // Large enough that the allocator gives its memory back to the system when it is freed. The
  // sanitizers copy it slowly and their memory is not measured: a smaller one there.
  const std::size_t large = kSanitized ? 4 << 20 : 64 << 20;
  const Case cases[] = {
      {"256 MiB declared", 0, claims256MiB, 4 << 20,
       "packet of 268435460 bytes exceeds the limit of 1048576 bytes", 0},
      {"one byte over", 0, publishOf(1048577), 0,
       "packet of 1048577 bytes exceeds the limit of 1048576 bytes", 0},
      {"exactly the limit", 0, publishOf(1048576), 0, "", payloadFor(1048576)},
      {"large under a larger limit", 128 << 20, publishOf(large), 0, "", payloadFor(large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker({[&c](FakeConnection& conn) {
      acceptConnect(conn);
      auto sub = conn.readType(codec::kSubscribe, 5s);
      if (!sub) return;
      conn.send(codec::encodeSuback(packetId(*sub), {0}));
      conn.send(c.head);
      // Stops when the client has closed.
      for (std::size_t sent = 0; sent < c.junk; sent += 64 * 1024) {
        conn.send(std::string(64 * 1024, 'j'));
      }
      conn.waitClosed(10s);
    }});
    auto events = std::make_shared<Events>();
    auto opts = baseOptions(broker.url(), events);
    if (c.limit != 0) opts.maxIncomingPacketBytes = c.limit;
    auto client = std::make_shared<Client>(opts);
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
    const long rssBefore = procStatus("VmRSS");
    auto sizes = std::make_shared<std::promise<std::size_t>>();
    ASSERT_EQ(errorText(waitResult(client->subscribe("t", 0,
                                                     [sizes](Client&, const mqtt::Message& m) {
                                                       sizes->set_value(m.payload.size());
                                                     }))),
              "ok");
    const auto start = std::chrono::steady_clock::now();
    if (!c.lost.empty()) {
      auto lost = events->waitFor("lost", 10s);
      ASSERT_TRUE(lost.has_value());
      EXPECT_EQ(*lost, "lost " + c.lost);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    } else {
      auto got = sizes->get_future();
      ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(got.get(), c.delivered);
      // Measured while still connected, once the handler task has ended and let go of the
      // message: what is left is what the connection keeps.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(client->isConnected());
    }
    const long rssAfter = procStatus("VmRSS");
    if (c.lost.empty()) client->disconnect(2s);
    std::printf("[ measured ] %s: VmRSS %ld KiB before, %ld KiB after\n", c.name, rssBefore,
                rssAfter);
    if (!kSanitized && rssBefore > 0) {
      // Nothing of the packet is kept: a few MiB of slack for the allocator and the threads.
      EXPECT_LT(rssAfter - rssBefore, 16 * 1024) << "KiB";
    }
    letGo(client);
  }
}

// The same limit against a real broker on every transport: a message too large for a client
// with the default limit ends its connection, with the same text whatever carries it.
TEST(MqttMosquitto, OversizedMessageOnEveryTransport) {
  Mosquitto broker;
  auto publisherOpts = brokerOptions(broker, Transport::tcp, nullptr);
  publisherOpts.maxIncomingPacketBytes = 4 << 20;
  auto publisher = std::make_shared<Client>(publisherOpts);
  ASSERT_EQ(errorText(waitResult(publisher->connect())), "ok");
  for (Transport t : kAllTransports) {
    SCOPED_TRACE(transportName(t));
    const std::string topic = std::string("big/") + transportName(t);
    const std::string payload(2 << 20, 'b');
    const std::size_t packet = codec::encodePublish(topic, payload, 0, false, 0)->size();
    auto events = std::make_shared<Events>();
    auto client = std::make_shared<Client>(brokerOptions(broker, t, events));
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
    ASSERT_EQ(errorText(waitResult(client->subscribe(
                  topic, 0, [events](Client&, const mqtt::Message&) { events->add("message"); }))),
              "ok");
    ASSERT_EQ(errorText(waitResult(publisher->publish(topic, 0, false, payload))), "ok");
    auto lost = events->waitFor("lost", 10s);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(*lost, "lost packet of " + std::to_string(packet) +
                         " bytes exceeds the limit of 1048576 bytes");
    EXPECT_EQ(events->count("message"), 0);
    letGo(client);
  }
  publisher->disconnect(200ms);
}

// With onOversized, messages over the limit cost only themselves on every transport: each is
// reported with its topic and size, acknowledged (more of them than the broker keeps in flight
// unacknowledged, 20), and the message after them arrives on the same connection.
TEST(MqttMosquitto, OversizedMessagesArePassedOverWhenAsked) {
  Mosquitto broker;
  auto publisher = std::make_shared<Client>(brokerOptions(broker, Transport::tcp, nullptr));
  ASSERT_EQ(errorText(waitResult(publisher->connect())), "ok");
  constexpr int kBig = 25;
  for (Transport t : kAllTransports) {
    SCOPED_TRACE(transportName(t));
    const std::string topic = std::string("skip/") + transportName(t);
    // Small, as mosquitto's WebSocket listener is slow to send large messages (seconds each).
    const std::string payload(2048, 'b');
    const std::size_t packet = codec::encodePublish(topic, payload, 1, false, 1)->size();
    auto events = std::make_shared<Events>();
    mqtt::Options o = brokerOptions(broker, t, events);
    o.maxIncomingPacketBytes = 1024;
    o.onOversized = [events](const std::string& from, std::size_t bytes) {
      events->add("dropped " + from + " " + std::to_string(bytes));
    };
    auto client = std::make_shared<Client>(o);
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
    ASSERT_EQ(errorText(waitResult(client->subscribe(
                  topic, 1,
                  [events](Client&, const mqtt::Message& m) { events->add("message " + m.payload); }))),
              "ok");
    for (int i = 0; i < kBig; ++i) {
      ASSERT_EQ(errorText(waitResult(publisher->publish(topic, 1, false, payload))), "ok");
    }
    ASSERT_EQ(errorText(waitResult(publisher->publish(topic, 1, false, "after"))), "ok");
    EXPECT_TRUE(events->waitFor("message after", 20s).has_value())
        << events->count("dropped") << " dropped";
    EXPECT_EQ(events->count("dropped " + topic + " " + std::to_string(packet)), kBig);
    EXPECT_EQ(events->count("lost"), 0);
    EXPECT_TRUE(client->isConnected());
    letGo(client);
  }
  publisher->disconnect(200ms);
}

// A broker that grants the subscription, then sends messages 1 to n on topic with QoS 1 in one
// write, and keeps the packet ids of their PUBACKs in acked.
auto sendAllAtOnce(std::string topic, int n, std::shared_ptr<std::vector<std::uint16_t>> acked) {
  return [topic = std::move(topic), n, acked = std::move(acked)](FakeConnection& c) {
    acceptConnect(c);
    auto sub = c.readType(codec::kSubscribe, 5s);
    if (!sub) return;
    c.send(codec::encodeSuback(packetId(*sub), {1}));
    std::string all;
    for (int i = 1; i <= n; ++i) {
      all +=
          *codec::encodePublish(topic, std::to_string(i), 1, false, static_cast<std::uint16_t>(i));
    }
    c.send(all);
    while (acked->size() < static_cast<std::size_t>(n)) {
      auto f = c.readType(codec::kPuback, 20s);
      if (!f) return;
      acked->push_back(packetId(*f));
    }
    c.waitClosed(5s);
  };
}

// A flood of messages with slow handlers: however many handler threads there may be, at most the
// bound of messages wait for or run in their handlers (the client stops reading meanwhile), and
// every message is delivered and acknowledged.
TEST(MqttFake, HandlersInFlightAreBounded) {
  constexpr int kMessages = 300;
  constexpr int kBound = 64;  // the default
  auto acked = std::make_shared<std::vector<std::uint16_t>>();
  FakeBroker broker({sendAllAtOnce("flood", kMessages, acked)});
  struct Seen {
    std::mutex mu;
    int inside = 0;
    int mostInside = 0;
    long mostThreads = 0;
    int delivered = 0;
  };
  auto seen = std::make_shared<Seen>();
  mqtt::Options o = baseOptions(broker.url());
  // More threads than the bound, so that the bound and not the pool limits the handlers.
  o.handlerThreads = 2 * kBound;
  auto client = std::make_shared<Client>(std::move(o));
  ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
  const long threadsBefore = procStatus("Threads");
  ASSERT_EQ(errorText(waitResult(client->subscribe(
                "flood", 1,
                [seen](Client&, const mqtt::Message&) {
                  {
                    std::lock_guard lock(seen->mu);
                    seen->mostInside = std::max(seen->mostInside, ++seen->inside);
                    seen->mostThreads = std::max(seen->mostThreads, procStatus("Threads"));
                  }
                  std::this_thread::sleep_for(20ms);
                  std::lock_guard lock(seen->mu);
                  --seen->inside;
                  ++seen->delivered;
                }))),
            "ok");
  ASSERT_TRUE(broker.waitScriptsDone(1, 60s)) << "not every message was acknowledged";
  client->disconnect(2s);
  {
    std::lock_guard lock(seen->mu);
    std::printf("[ measured ] %d handlers at most at a time; threads %ld before, %ld at most\n",
                seen->mostInside, threadsBefore, seen->mostThreads);
    EXPECT_EQ(seen->delivered, kMessages);
    EXPECT_LE(seen->mostInside, kBound);
    // The handler tasks, and some that have run their handler but not yet come back for the
    // next one (more of them under a sanitizer's slow thread switches); far from the pool's limit
    // of twice the bound.
    EXPECT_LE(seen->mostThreads, threadsBefore + kBound + kBound / 4);
  }
  std::vector<std::uint16_t> want(kMessages);
  for (int i = 0; i < kMessages; ++i)
    want[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i + 1);
  std::sort(acked->begin(), acked->end());
  EXPECT_EQ(*acked, want);
  letGo(client);
}

// Messages whose handlers wait: a fixed number of handler threads takes them, the others wait for
// a free one, and the process does not gain a thread per message. Released, every message is
// delivered and acknowledged.
TEST(MqttFake, HandlerThreadsAreAFixedPool) {
  constexpr int kMessages = 30;  // below the in-flight bound: all are read and wait for a thread
  struct Case {
    const char* name;
    std::optional<std::size_t> threads;  // none: the default
    bool ordered;
    int running;  // handlers that run at once
  };
  const Case cases[] = {
      {"default", std::nullopt, false, 4},
      {"one thread", 1, false, 1},
      {"six threads", 6, false, 6},
      {"ordered delivery", 6, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acked = std::make_shared<std::vector<std::uint16_t>>();
    FakeBroker broker({sendAllAtOnce("wait", kMessages, acked)});
    // Shared with the handlers, whose threads may outlive this test's hold on the client.
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      int inside = 0;
      int mostInside = 0;
      int delivered = 0;
      bool released = false;
    };
    auto seen = std::make_shared<Seen>();
    mqtt::Options o = baseOptions(broker.url());
    if (c.threads) o.handlerThreads = *c.threads;
    o.orderedDelivery = c.ordered;
    auto client = std::make_shared<Client>(std::move(o));
    ASSERT_EQ(errorText(waitResult(client->connect())), "ok");
    const long threadsBefore = procStatus("Threads");
    ASSERT_EQ(errorText(waitResult(
                  client->subscribe("wait", 1,
                                    [seen](Client&, const mqtt::Message&) {
                                      std::unique_lock lock(seen->mu);
                                      seen->mostInside = std::max(seen->mostInside, ++seen->inside);
                                      seen->cv.notify_all();
                                      seen->cv.wait_for(lock, 20s, [&] { return seen->released; });
                                      --seen->inside;
                                      ++seen->delivered;
                                    }))),
              "ok");
    {
      std::unique_lock lock(seen->mu);
      ASSERT_TRUE(seen->cv.wait_for(lock, 10s, [&] { return seen->inside >= c.running; }));
    }
    // Time for a client that starts a thread per message to start more of them.
    std::this_thread::sleep_for(300ms);
    const long threadsWaiting = procStatus("Threads");
    {
      std::lock_guard lock(seen->mu);
      EXPECT_EQ(seen->inside, c.running);
      seen->released = true;
    }
    seen->cv.notify_all();
    EXPECT_LE(threadsWaiting, threadsBefore + c.running);
    // Waits for the handlers to return and their acknowledgements to go out.
    client->disconnect(20s);
    ASSERT_TRUE(broker.waitScriptsDone(1, 10s)) << "not every message was acknowledged";
    {
      std::lock_guard lock(seen->mu);
      EXPECT_EQ(seen->delivered, kMessages);
      EXPECT_EQ(seen->mostInside, c.running);
    }
    std::vector<std::uint16_t> want(kMessages);
    for (int i = 0; i < kMessages; ++i)
      want[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i + 1);
    std::sort(acked->begin(), acked->end());
    EXPECT_EQ(*acked, want);
    letGo(client);
  }
}

}  // namespace
}  // namespace itest
