#include "control/broker_init.h"

#include <gtest/gtest.h>

namespace control {
namespace {

// RabbitMQ reads the hash as Base64 of the salt and SHA-256(salt . password); a wrong layout
// would lock the control account out of a broker made from the definitions file.
TEST(BrokerInitTest, RabbitPasswordHashHasRabbitsLayout) {
  EXPECT_EQ(rabbitPasswordHash("pw", std::string("\x01\x02\x03\x04", 4)),
            "AQIDBJsPGQAmNOBwcEzrqoDBa4HefPXET3JTmdZKm3Tj4CzZ");
}

TEST(BrokerInitTest, LimitsAreReadAsMosquittoReadsThem) {
  struct Case {
    const char* conf;
    std::int64_t messages, bytes, connections;
  };
  for (const Case& c : {
           Case{"", 1000, 0, -1},
           {"max_queued_messages 5\nmax_queued_messages 7\n", 7, 0, -1},
           {"# max_queued_messages 5\n  max_queued_bytes\t99\n", 1000, 99, -1},
           {"listener 1 a\nmax_connections 30\n", 1000, 0, 30},
           {"max_queued_messages lots\n", 1000, 0, -1},
       }) {
    const ConfiguredLimits l = readMosquittoLimits(c.conf);
    EXPECT_EQ(l.queuedMessages, c.messages) << c.conf;
    EXPECT_EQ(l.queuedBytes, c.bytes) << c.conf;
    EXPECT_EQ(l.connections, c.connections) << c.conf;
  }
}

// What a generated configuration promises is what check demands of it.
TEST(BrokerInitTest, GeneratedConfigurationMeetsItsOwnLimits) {
  BrokerPlan plan;
  plan.dir = "/srv/b";
  plan.stateDir = "/srv/b/state";
  plan.host = "mqtt.example.org";
  plan.addresses = {"192.0.2.1", "2001:db8::1"};
  plan.agents = 1100;
  const ConfiguredLimits l = readMosquittoLimits(mosquittoConf(plan));
  const BrokerLimits need = brokerLimits(plan.agents);
  EXPECT_GE(static_cast<std::uint64_t>(l.queuedMessages), need.queuedMessages);
  EXPECT_GE(static_cast<std::uint64_t>(l.queuedBytes), need.queuedBytes);
  EXPECT_GE(static_cast<std::uint64_t>(l.connections), plan.agents + kOperatorConnections);
  EXPECT_GE(brokerFiles(plan), 4 * l.connections);
  const std::string conf = mosquittoConf(plan);
  EXPECT_NE(conf.find("listener 443 2001:db8::1\nprotocol websockets\nsocket_domain ipv6"),
            std::string::npos);
  EXPECT_NE(systemdUnit(plan).find("LimitNOFILE=" + std::to_string(brokerFiles(plan))),
            std::string::npos);
}

}  // namespace
}  // namespace control
