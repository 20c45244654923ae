// Finding agents by their retained statuses. A wildcard subscription to "<prefix>/+/status"
// brings every retained status on mosquitto, but RabbitMQ hands retained messages only to
// subscriptions of the exact topic (and in a cluster only on the node that holds them): so the
// status topics of the agents we know of (from a file, the history, the accounts we made) are
// subscribed one by one as well.
//
// The end of the retained statuses: once the subscriptions are granted, a probe message goes to
// a topic of our own ("<prefix>/ctl-probe/<random>"). mosquitto and aedes send a subscription's
// retained messages before they handle anything after it, so the probe comes back after all of
// them and ends the listening at once. RabbitMQ gives no such order: known agents whose status
// has not come by the probe get the quiet time; a probe that never comes (a broker that does
// not let us publish there) leaves the quiet time alone to end it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/status.h"
#include "mqtt/client.h"

namespace control {

struct DiscoveryOptions {
  // Also subscribe to "<prefix>/+/status"; off, only the known agents' topics are asked.
  bool wildcard = true;
  // Without the probe's answer (or for known agents missing at the probe) a quiet time this
  // long ends the listening.
  std::chrono::milliseconds quiet{300};
  // At most this long in all after the SUBACKs.
  std::chrono::milliseconds limit{3000};
};

struct Discovery {
  std::map<std::string, AgentStatus> byAgent;  // one status per agent, the name from the topic
  std::vector<std::string> ignored;            // statuses not taken, why (rendered)
  // The names whose retained status says "online", in name order.
  std::vector<std::string> online() const;
};

// Subscribes (QoS 1) to the wildcard (unless off) and to the status topic of every name in known
// (invalid names and repeats skipped), and collects the retained statuses. Without a wildcard
// it ends as soon as every known agent's status came. Error: the broker refused every one of
// the subscriptions, or none was answered.
base::Result<Discovery> discoverAgents(mqtt::Client& client, const std::string& prefix,
                                       const std::vector<std::string>& known,
                                       DiscoveryOptions options = {});

// Agent names from a file: one per line, blanks around it ignored, empty lines and lines
// starting with "#" skipped. Errors name the file and line of a name no agent can have.
base::Result<std::vector<std::string>> readAgentsFile(const std::string& path);

}  // namespace control
