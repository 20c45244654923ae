#include "console/broker.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "mqtt/client.h"
#include "proto/proto.h"

namespace console {

base::Status attach(mqtt::Client& client, const std::string& prefix,
                    boost::asio::any_io_executor executor, std::shared_ptr<Hub> hub,
                    const std::vector<std::string>& known) {
  using namespace std::chrono_literals;
  // The connection's state for the page's header; the client reconnects by itself and
  // subscribes again, which brings the retained statuses again.
  client.watch([executor, weak = std::weak_ptr<Hub>(hub)](bool up) {
    boost::asio::post(executor, [weak, up] {
      if (auto h = weak.lock()) h->connection(up);
    });
  });
  auto handler = [prefix, executor, hub](mqtt::Client&, const mqtt::Message& m) {
    // A status with an empty payload clears a retained one: nothing to show.
    if (m.payload.empty()) return;
    auto s = control::readAgentStatus(prefix, m.topic, m.payload);
    if (!s) return;
    boost::asio::post(executor, [hub, s = std::move(*s)]() mutable { hub->status(std::move(s)); });
  };
  auto statuses = client.subscribe(prefix + "/+/status", 1, handler);
  if (!statuses->waitFor(15s)) return base::Error("no answer to the status subscription");
  if (auto r = statuses->result(); !r) return r.error();
  if (statuses->subackCode() == 0x80) return base::Error("the broker refuses the status topics");
  for (const std::string& agent : known) {
    auto exact = client.subscribe(proto::TopicStatus(prefix, agent), 1, handler);
    if (!exact->waitFor(15s)) return base::Error("no answer to the status subscription");
    if (auto r = exact->result(); !r) return r.error();
  }
  return {};
}

FanOut fanOutOn(mqtt::Client& client) {
  return [&client](const proto::Command& cmd, const std::vector<std::string>& agents,
                   const control::FanoutSettings& settings,
                   const control::FanoutEvents& events) {
    return control::fanOut(client, cmd, agents, settings, events);
  };
}

}  // namespace console
