// The control side of the agent's end-to-end tests: a client of its own that publishes on agents'
// command topics and hands every result payload, in the order of publishing, to a log of the
// test's kind (a class with add(const std::string& payload), safe from the client's handler
// thread).
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "broker_fixture.h"
#include "mqtt/client.h"
#include "proto/proto.h"

namespace itest {

template <class Log>
class ControlSide {
 public:
  static constexpr auto kWait = std::chrono::seconds(15);

  explicit ControlSide(const Mosquitto& broker, std::string prefix = "tova")
      : prefix_(std::move(prefix)) {
    mqtt::Options o;
    o.broker = broker.url(Transport::tcp);
    o.clientId = "ctl-" + base::randHex(8);
    // Results in their order of publishing: the chunks before a final result are in when it is.
    o.orderedDelivery = true;
    client_ = std::make_shared<mqtt::Client>(std::move(o));
    check(client_->connect(), "connect");
  }
  ~ControlSide() { client_->disconnect(std::chrono::milliseconds(1000)); }
  ControlSide(const ControlSide&) = delete;
  ControlSide& operator=(const ControlSide&) = delete;

  void watch(const std::string& agent) {
    check(client_->subscribe(
              proto::TopicRes(prefix_, agent), 1,
              [log = log_](mqtt::Client&, const mqtt::Message& m) { log->add(m.payload); }),
          "subscribe");
  }
  void send(const std::string& agent, std::string payload) {
    check(client_->publish(proto::TopicCmd(prefix_, agent), 1, false, std::move(payload)),
          "publish");
  }
  // Publishes every payload at once and then waits until the broker has taken all of them.
  void sendAll(const std::string& agent, const std::vector<std::string>& payloads) {
    std::vector<std::shared_ptr<mqtt::Token>> tokens;
    tokens.reserve(payloads.size());
    for (const std::string& p : payloads) {
      tokens.push_back(client_->publish(proto::TopicCmd(prefix_, agent), 1, false, p));
    }
    for (const auto& t : tokens) check(t, "publish");
  }
  Log& log() { return *log_; }

 private:
  static void check(const std::shared_ptr<mqtt::Token>& t, const char* what) {
    if (!t->waitFor(kWait)) throw std::runtime_error(std::string(what) + ": no answer");
    if (base::Status st = t->result(); !st) {
      throw std::runtime_error(std::string(what) + ": " + st.error().text());
    }
  }

  const std::string prefix_;
  // Shared with the handler: a handler may still run when the disconnect's quiesce time is over,
  // and it keeps the client alive beyond this object.
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<mqtt::Client> client_;
};

}  // namespace itest
