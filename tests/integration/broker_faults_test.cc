// The agent program against refusals as brokers other than mosquitto make them, played by the
// scripted fake broker: aedes answers a wrong password with CONNACK 4 and a 3.1 client id over
// 23 characters with CONNACK 2; RabbitMQ's Web MQTT refuses a login with a WebSocket close frame
// and no CONNACK, and a refused subscription with the end of the connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "fake_broker.h"
#include "fake_websocket.h"
#include "mqtt/codec.h"

namespace itest {
namespace {

using namespace std::chrono_literals;
namespace codec = mqtt::codec;

constexpr auto kWait = 15s;
constexpr const char* kRefusedCode = "ABCDEFGHJKMN";
const std::string kAskedAgain =
    "  Dieser Code gilt nicht (vertippt, abgelaufen oder schon benutzt).";
const std::string kPeerEnded = "Die Gegenstelle hat die Sitzung beendet. Die Verbindung ist zu.";

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// A public key the agent accepts; no command is sent in these tests.
constexpr const char* kSignPub =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";

class BrokerFaultsTest : public ::testing::Test {
 protected:
  BrokerFaultsTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("broker-faults-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "sign.pub") << kSignPub;
  }
  ~BrokerFaultsTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<ChildProcess> agent(std::map<std::string, std::string> extra) {
    ProcessOptions o;
    o.env = {{"TOVA_SIGN_PUB", (dir_ / "sign.pub").string()}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return std::make_unique<ChildProcess>(agentPath(), std::move(o));
  }
  std::filesystem::path dir_;
};

// MQTT over a WebSocket that the fake broker accepted: the packets in the client's frames.
class WsMqtt {
 public:
  explicit WsMqtt(FakeConnection& c) : c_(c) {}
  std::optional<codec::Frame> read(std::chrono::milliseconds timeout) {
    for (;;) {
      auto f = reader_.next();
      if (!f.ok()) return std::nullopt;
      if (f->has_value()) return std::move(**f);
      std::optional<std::string> payload = wsReadFrame(c_, timeout);
      if (!payload) return std::nullopt;
      reader_.feed(*payload);
    }
  }
  void send(std::string_view packet) { c_.send(wsBinaryFrame(packet)); }

 private:
  FakeConnection& c_;
  codec::FrameReader reader_;
};

// aedes: CONNACK 4 to the 3.1.1 login, CONNACK 2 to a 3.1 one with the agent's long client id.
void aedesWrongPassword(FakeConnection& c) {
  auto f = c.readType(codec::kConnect, 5s);
  if (f) c.send(codec::encodeConnack(false, connectLevel(*f) == 4 ? 4 : 2));
}

// RabbitMQ's Web MQTT: the CONNECT read, then a close frame and the TCP connection dropped.
void rabbitWsWrongPassword(FakeConnection& c) {
  if (!wsAccept(c, 5s) || !wsReadFrame(c, 5s)) return;
  c.send(wsCloseFrame(1002, "unauthenticated"));
}

// A typed code that the broker refuses is asked for again, however the broker refuses it; a
// code given in advance ends the start with exit code 1.
TEST_F(BrokerFaultsTest, RefusedCodeIsAskedAgain) {
  struct Case {
    const char* name;
    FakeBroker::Script script;
    std::string scheme;
  };
  const Case cases[] = {
      {"aedes tcp", aedesWrongPassword, "tcp"},
      {"RabbitMQ ws", rabbitWsWrongPassword, "ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FakeBroker broker({c.script, c.script, c.script, c.script});
      auto p = agent({{"TOVA_BROKER", c.scheme + "://127.0.0.1:" + std::to_string(broker.port()) +
                                          (c.scheme == "ws" ? "/ws" : "")}});
      ASSERT_TRUE(p->waitForLine("Sitzungscode: ", kWait)) << p->describe();
      p->writeStdin(std::string(kRefusedCode) + "\n");
      ASSERT_TRUE(p->waitForLine(kAskedAgain, kWait)) << p->describe();
      p->closeStdin();
      ASSERT_EQ(p->waitExit(kWait), 2) << p->describe();
      EXPECT_EQ(occurrences(p->text(), "FEHLER: Verbindung zum Broker"), 0) << p->describe();
    }
    {
      FakeBroker broker({c.script, c.script});
      auto p = agent({{"TOVA_BROKER", c.scheme + "://127.0.0.1:" + std::to_string(broker.port()) +
                                          (c.scheme == "ws" ? "/ws" : "")},
                      {"TOVA_CODE", kRefusedCode}});
      ASSERT_EQ(p->waitExit(kWait), 1) << p->describe();
      EXPECT_EQ(occurrences(p->text(),
                            "FEHLER: Dieser Sitzungscode gilt nicht (abgelaufen oder "
                            "schon benutzt)."),
                1)
          << p->describe();
    }
  }
}

// An account revoked during a WebSocket session: the reconnect is refused with a close frame, and
// the session ends as after a refused login over tcp instead of trying again for ever.
TEST_F(BrokerFaultsTest, RevokedAccountOverWebSocketEndsTheSession) {
  auto served = [](FakeConnection& c) {
    if (!wsAccept(c, 5s)) return;
    WsMqtt m(c);
    if (!m.read(5s)) return;  // CONNECT
    m.send(codec::encodeConnack(false, 0));
    auto sub = m.read(5s);
    if (!sub) return;
    m.send(codec::encodeSuback(packetId(*sub), {1}));
    std::this_thread::sleep_for(300ms);  // then the broker restarts, without the account
  };
  FakeBroker broker({served, rabbitWsWrongPassword, rabbitWsWrongPassword});
  auto p = agent({{"TOVA_BROKER", "ws://127.0.0.1:" + std::to_string(broker.port()) + "/ws"},
                  {"TOVA_USER", "buero-1"},
                  {"TOVA_PASS", "pw"}});
  ASSERT_EQ(p->waitExit(20s), 0) << p->describe();
  EXPECT_EQ(occurrences(p->text(), kPeerEnded), 1) << p->describe();
  EXPECT_EQ(occurrences(p->text(), "neuer Versuch fehlgeschlagen"), 0) << p->describe();
  EXPECT_EQ(broker.accepted(), 2);
}

// RabbitMQ ends the connection when it refuses the subscription (no SUBACK 0x80): the loss and
// the failed subscription arrive together, and the session ends with exit code 1 at once, with
// one error line and no new connection. Which of the two the controller hears of first is a
// race; a few runs catch the wrong order.
TEST_F(BrokerFaultsTest, RefusedSubscriptionThatClosesEndsWithoutReconnect) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    auto closeOnSubscribe = [](FakeConnection& c) {
      if (!c.readType(codec::kConnect, 5s)) return;
      c.send(codec::encodeConnack(false, 0));
      c.readType(codec::kSubscribe, 5s);
    };
    FakeBroker broker({closeOnSubscribe, closeOnSubscribe});
    auto p = agent({{"TOVA_BROKER", broker.url()}, {"TOVA_USER", "buero-1"}, {"TOVA_PASS", "pw"}});
    ASSERT_EQ(p->waitExit(kWait), 1) << p->describe();
    EXPECT_EQ(occurrences(p->text(), "FEHLER: Abo auf Befehle fehlgeschlagen:"), 1)
        << p->describe();
    EXPECT_EQ(occurrences(p->text(), "getrennt. Die Verbindung ist zu."), 1) << p->describe();
    EXPECT_EQ(broker.accepted(), 1) << p->describe();
  }
}

// A broker name with several addresses (a cluster behind one DNS name): the agent tries them in
// turn, so a first address where nothing listens does not stop it. The name is made in a mount
// namespace of the agent's own, with a hosts file bound over /etc/hosts; as root only.
TEST_F(BrokerFaultsTest, EveryAddressOfTheBrokerNameIsTried) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string name = "broker.interop.test";
  const std::string hosts = (dir_ / "hosts").string();
  std::ofstream(hosts) << "::1 " << name << "\n127.0.0.1 " << name << "\n";
  auto inNamespace = [&](std::vector<std::string> command, std::map<std::string, std::string> env) {
    ProcessOptions o;
    o.args = {"-m",      "--propagation",
              "private", "sh",
              "-c",      "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
              hosts};
    for (auto& c : command) o.args.push_back(std::move(c));
    o.env = std::move(env);
    o.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    return std::make_unique<ChildProcess>("/usr/bin/unshare", std::move(o));
  };
  {
    // Where nothing listens must come first, or the test shows nothing.
    auto order = inNamespace({"getent", "ahosts", name}, {});
    if (order->waitExit(kWait) != 0)
      GTEST_SKIP() << "no mount namespace here: " << order->describe();
    if (order->text(Stream::out).rfind("::1", 0) != 0) {
      GTEST_SKIP() << "::1 is not the first address here: " << order->text(Stream::out);
    }
  }
  auto serve = [](FakeConnection& c) {
    if (!c.readType(codec::kConnect, 5s)) return;
    c.send(codec::encodeConnack(false, 0));
    auto sub = c.readType(codec::kSubscribe, 5s);
    if (!sub) return;
    c.send(codec::encodeSuback(packetId(*sub), {1}));
    c.waitClosed(20s);
  };
  FakeBroker broker({serve});  // on 127.0.0.1 only
  auto p = inNamespace({agentPath().string()},
                       {{"TOVA_BROKER", "tcp://" + name + ":" + std::to_string(broker.port())},
                        {"TOVA_SIGN_PUB", (dir_ / "sign.pub").string()},
                        {"TOVA_USER", "buero-1"},
                        {"TOVA_PASS", "pw"}});
  ASSERT_TRUE(p->waitForLine("verbunden und bereit", kWait)) << p->describe();
  p->sendSignal(SIGTERM);
  EXPECT_EQ(p->waitExit(kWait), 0) << p->describe();
}

}  // namespace
}  // namespace itest
