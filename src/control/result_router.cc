#include "control/result_router.h"

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace control {

// Shared with the client's handlers, which may run after the router is gone.
struct ResultRouter::Routes {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Sink>> byId;
  // What has been subscribed to. Not held while the broker is asked: two runs that ask at once
  // may both subscribe to a topic, which the broker takes as one subscription.
  std::mutex listenMu;
  bool wildcard = false;         // "<prefix>/+/res" granted
  bool wildcardRefused = false;  // and asked once, refused
  std::set<std::string> topics;  // agents' own result topics granted
};

ResultRouter::ResultRouter(mqtt::Client& client, std::string prefix)
    : client_(client), prefix_(std::move(prefix)), routes_(std::make_shared<Routes>()) {}

ResultRouter::~ResultRouter() {
  std::lock_guard lock(routes_->mu);
  routes_->byId.clear();
}

void ResultRouter::add(const std::string& id, Sink sink) {
  auto s = std::make_shared<Sink>(std::move(sink));
  std::lock_guard lock(routes_->mu);
  routes_->byId.insert_or_assign(id, std::move(s));
}

void ResultRouter::remove(const std::string& id) {
  std::shared_ptr<Sink> gone;  // released after the lock
  std::lock_guard lock(routes_->mu);
  if (auto it = routes_->byId.find(id); it != routes_->byId.end()) {
    gone = std::move(it->second);
    routes_->byId.erase(it);
  }
}

base::Status ResultRouter::listen(const std::vector<std::string>& agents) {
  return startListening(agents)();
}

std::function<base::Status()> ResultRouter::startListening(const std::vector<std::string>& agents) {
  bool wildcardRefused = false;
  std::set<std::string> granted;
  {
    std::lock_guard lock(routes_->listenMu);
    if (routes_->wildcard || agents.empty()) return [] { return base::Status(); };
    wildcardRefused = routes_->wildcardRefused;
    granted = routes_->topics;
  }
  auto handler = [routes = routes_, prefix = prefix_](mqtt::Client&, const mqtt::Message& m) {
    base::Result<proto::Result> r = proto::ReadResult(m.payload);
    if (!r) return;
    std::shared_ptr<Sink> sink;
    {
      std::lock_guard lock(routes->mu);
      auto it = routes->byId.find(r->ID);
      if (it == routes->byId.end()) return;
      sink = it->second;
    }
    (*sink)(proto::AgentOfTopic(prefix, m.topic, "res").value_or(""), std::move(*r));
  };
  auto refused = [](const std::shared_ptr<mqtt::Token>& t, std::string& why) {
    t->wait();
    if (auto r = t->result(); !r) {
      why = ": " + r.error().text();
      return true;
    }
    return t->subackCode() == 0x80;
  };
  std::string why;
  if (agents.size() > 1 && !wildcardRefused) {
    const bool no = refused(client_.subscribe(prefix_ + "/+/res", 1, handler), why);
    if (no && !why.empty()) {
      return [e = base::Error("the broker refuses the result topics" + why)] {
        return base::Status(e);
      };
    }
    std::lock_guard lock(routes_->listenMu);
    (no ? routes_->wildcardRefused : routes_->wildcard) = true;
    if (!no) return [] { return base::Status(); };
  }
  // One agent, or a broker that allows each agent's topic but not the wildcard: asked now, the
  // answers awaited by the function returned.
  std::vector<std::pair<std::string, std::shared_ptr<mqtt::Token>>> tokens;
  for (const std::string& agent : agents) {
    std::string topic = proto::TopicRes(prefix_, agent);
    if (granted.contains(topic)) continue;
    auto token = client_.subscribe(topic, 1, handler);
    tokens.emplace_back(std::move(topic), std::move(token));
  }
  return [routes = routes_, tokens = std::move(tokens), refused, several = agents.size() > 1] {
    std::string cause;
    for (const auto& [topic, t] : tokens) {
      if (refused(t, cause)) {
        return base::Status(base::Error((several ? "the broker refuses the result topics"
                                                 : "the broker refuses the result topic") +
                                        cause));
      }
      std::lock_guard lock(routes->listenMu);
      routes->topics.insert(topic);
    }
    return base::Status();
  };
}

}  // namespace control
