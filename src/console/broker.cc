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

namespace {

class EngineFanOut final : public FanOut {
 public:
  explicit EngineFanOut(mqtt::Client& client) : client_(client) {}
  void start(proto::Command cmd, std::vector<std::string> agents,
             control::FanoutSettings settings, control::FanoutEvents events,
             Done done) override {
    engine_.start(client_, std::move(cmd), std::move(agents), std::move(settings),
                  std::move(events), std::move(done));
  }
  bool post(std::function<void()> work) override { return engine_.post(std::move(work)); }
  void stop() override { engine_.stop(); }

 private:
  mqtt::Client& client_;
  control::FanoutEngine engine_;
};

}  // namespace

std::shared_ptr<FanOut> fanOutOn(mqtt::Client& client) {
  return std::make_shared<EngineFanOut>(client);
}

}  // namespace console
