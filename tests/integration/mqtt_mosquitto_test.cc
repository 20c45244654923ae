// The MQTT client against a real mosquitto on every transport.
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

// ---- mosquitto on every transport ----------------------------------------------------------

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

}  // namespace
}  // namespace itest
