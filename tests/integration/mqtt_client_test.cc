// The MQTT client against a scripted fake broker: refusals, silence, malformed packets, ack
// order, its own tasks. The other scenario groups of the same test binary: a real mosquitto
// (mqtt_mosquitto_test.cc), proxies and the TLS minimum (mqtt_proxy_test.cc), hostile peers and
// limits (mqtt_limits_test.cc).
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

// ---- fake broker -------------------------------------------------------------------------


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
  // A port nobody listens on.
  std::string closed = "tcp://127.0.0.1:" + std::to_string(freePort());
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

}  // namespace
}  // namespace itest
