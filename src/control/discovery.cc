#include "control/discovery.h"

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "proto/proto.h"

namespace control {
namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  Discovery found;
  std::set<std::string> waitingFor;  // known agents whose status has not come
  Clock::time_point last = Clock::now();
  bool probed = false;  // our probe came back: every retained status before it is in
  bool closed = false;  // after the end: the handlers stay with the client, but take nothing
};

}  // namespace

std::vector<std::string> Discovery::online() const {
  std::vector<std::string> names;
  for (const auto& [name, s] : byAgent) {
    if (s.status.State == "online") names.push_back(name);
  }
  return names;
}

base::Result<Discovery> discoverAgents(mqtt::Client& client, const std::string& prefix,
                                       const std::vector<std::string>& known,
                                       DiscoveryOptions options) {
  auto seen = std::make_shared<Seen>();
  std::vector<std::string> topics;
  if (options.wildcard) topics.push_back(prefix + "/+/status");
  {
    std::set<std::string> names;
    for (const std::string& name : known) {
      if (!proto::CheckAgentID(name) || !names.insert(name).second) continue;
      topics.push_back(proto::TopicStatus(prefix, name));
    }
    seen->waitingFor = names;
  }
  // The probe: a message to a topic of our own, published once the statuses' subscriptions are
  // granted. A broker that hands out the retained messages of a subscription before it goes on
  // (mosquitto, aedes) delivers it after all of them, and the client hands messages over in the
  // order they came.
  const std::string probeTopic = prefix + "/ctl-probe/" + base::randHex(8);
  const bool probing = client.deliversInOrder();
  auto probeHandler = [seen](mqtt::Client&, const mqtt::Message&) {
    std::lock_guard lock(seen->mu);
    seen->probed = true;
    seen->last = Clock::now();
    seen->cv.notify_all();
  };
  auto handler = [seen, prefix](mqtt::Client&, const mqtt::Message& m) {
    if (!m.retained) return;
    // Whose status it is, the topic says; see control/status.h.
    auto s = readAgentStatus(prefix, m.topic, m.payload);
    std::lock_guard lock(seen->mu);
    if (seen->closed) return;
    if (s) {
      seen->waitingFor.erase(s->agent);
      std::string agent = s->agent;
      seen->found.byAgent.insert_or_assign(std::move(agent), std::move(*s));
    } else {
      seen->found.ignored.push_back(s.error().text());
    }
    seen->last = Clock::now();
    seen->cv.notify_all();
  };
  // All subscriptions go out at once; then their SUBACKs are awaited.
  std::vector<std::shared_ptr<mqtt::Token>> tokens;
  tokens.reserve(topics.size());
  std::shared_ptr<mqtt::Token> probeSub;
  if (probing) probeSub = client.subscribe(probeTopic, 1, probeHandler);
  for (const std::string& topic : topics) tokens.push_back(client.subscribe(topic, 1, handler));
  std::size_t granted = 0;
  std::string why;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i]->waitFor(std::chrono::seconds(5))) {
      why = "no answer to the subscription of " + topics[i];
      continue;
    }
    if (auto r = tokens[i]->result(); !r) {
      why = r.error().text();
    } else if (tokens[i]->subackCode() == 0x80) {
      why = "the broker refuses " + topics[i];
      // A refused exact topic brings nothing: do not wait for it.
      if (auto agent = agentOfStatusTopic(prefix, topics[i])) {
        std::lock_guard lock(seen->mu);
        seen->waitingFor.erase(*agent);
      }
    } else {
      ++granted;
    }
  }
  if (granted == 0 && !topics.empty()) {
    std::lock_guard lock(seen->mu);
    seen->closed = true;
    return base::Error("the broker refuses the status topics: " + base::zeigeZeile(why));
  }
  // Without an answer to its subscription (a broker that refuses the topic) the probe cannot
  // come, and the quiet time alone ends the listening.
  if (probeSub && probeSub->waitFor(std::chrono::seconds(5)) && probeSub->result() &&
      probeSub->subackCode() != 0x80) {
    client.publish(probeTopic, 1, false, "probe");
  }
  Discovery out;
  {
    std::unique_lock lock(seen->mu);
    seen->last = Clock::now();
    const auto hardLimit = Clock::now() + options.limit;
    for (;;) {
      if (!options.wildcard && seen->waitingFor.empty()) break;
      // All retained statuses are in, unless the broker hands those of exact topics out later
      // (RabbitMQ): known agents still missing get the quiet time after the probe.
      if (seen->probed && seen->waitingFor.empty()) break;
      const auto until = std::min(hardLimit, seen->last + options.quiet);
      if (Clock::now() >= until) break;
      seen->cv.wait_until(lock, until);
    }
    seen->closed = true;
    out = std::move(seen->found);
  }
  return out;
}

base::Result<std::vector<std::string>> readAgentsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(base::format("%s: cannot open", path));
  std::vector<std::string> names;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const auto begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] == '#') continue;
    const auto end = line.find_last_not_of(" \t\r");
    std::string name = line.substr(begin, end - begin + 1);
    if (auto s = proto::CheckAgentID(name); !s) {
      return base::Error(
          base::format("%s:%d: %s: %s", path, number, base::zeigeWort(name), s.error().text()));
    }
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace control
