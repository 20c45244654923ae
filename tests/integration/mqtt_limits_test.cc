// The MQTT client against hostile peers and at its limits: rendered reason phrases, packet and
// message size limits, the bound of handlers in flight and their fixed pool.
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
