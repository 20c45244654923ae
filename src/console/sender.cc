#include "console/sender.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "base/format.h"
#include "mqtt/client.h"

namespace console {

base::Status SigningSender::send(const proto::Command& cmd) {
  proto::Envelope env;
  env.Payload = proto::WriteCommand(cmd);
  auto sig = sign_(env.Payload);
  if (!sig) return base::wrap("signing: %w", sig.error());
  env.Sig = std::move(*sig);
  return publish_(proto::TopicCmd(prefix_, cmd.Agent), proto::WriteEnvelope(env));
}

PublishFunction publishOn(std::shared_ptr<mqtt::Client> client) {
  return [client](std::string topic, std::string payload) -> base::Status {
    if (!client->isConnected()) return base::Error("not connected to the broker");
    client->publish(std::move(topic), 1, false, std::move(payload));
    return {};
  };
}

namespace {

// The agent's name from "<prefix>/<name>/res".
std::optional<std::string> agentOfResultTopic(std::string_view prefix, std::string_view topic) {
  if (topic.size() <= prefix.size() + 5 || !topic.starts_with(prefix) ||
      topic[prefix.size()] != '/' || !topic.ends_with("/res")) {
    return std::nullopt;
  }
  std::string name(topic.substr(prefix.size() + 1, topic.size() - prefix.size() - 5));
  if (!proto::CheckAgentID(name)) return std::nullopt;
  return name;
}

}  // namespace

base::Status attach(mqtt::Client& client, const std::string& prefix,
                    boost::asio::any_io_executor executor, std::shared_ptr<Hub> hub) {
  using namespace std::chrono_literals;
  auto statuses = client.subscribe(
      prefix + "/+/status", 1, [prefix, executor, hub](mqtt::Client&, const mqtt::Message& m) {
        // A status with an empty payload clears a retained one: nothing to show.
        if (m.payload.empty()) return;
        auto s = control::readAgentStatus(prefix, m.topic, m.payload);
        if (!s) return;
        boost::asio::post(executor,
                          [hub, s = std::move(*s)]() mutable { hub->status(std::move(s)); });
      });
  auto results = client.subscribe(
      prefix + "/+/res", 1, [prefix, executor, hub](mqtt::Client&, const mqtt::Message& m) {
        auto agent = agentOfResultTopic(prefix, m.topic);
        if (!agent) return;
        auto r = proto::ReadResult(m.payload);
        if (!r) return;
        boost::asio::post(executor, [hub, agent = std::move(*agent), r = std::move(*r)]() mutable {
          hub->result(agent, std::move(r));
        });
      });
  for (const auto& [what, token] : {std::pair{"status", statuses}, std::pair{"result", results}}) {
    if (!token->waitFor(15s)) return base::errorf("no answer to the %s subscription", what);
    if (auto r = token->result(); !r) return r.error();
    if (token->subackCode() == 0x80) {
      return base::errorf("the broker refuses the %s topics", what);
    }
  }
  return {};
}

}  // namespace console
