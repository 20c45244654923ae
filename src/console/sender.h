// Commands signed in this process and published on the broker, and what the broker sends back
// handed to the hub. The private key stays here: the page only ever sees results and statuses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "console/hub.h"

namespace mqtt {
class Client;
}

namespace console {

using SignFunction = std::function<base::Result<std::string>(std::string_view message)>;
using PublishFunction = std::function<base::Status(std::string topic, std::string payload)>;

// Signs with sign and hands the envelope to publish, on the agent's command topic.
class SigningSender : public Sender {
 public:
  SigningSender(std::string prefix, SignFunction sign, PublishFunction publish)
      : prefix_(std::move(prefix)), sign_(std::move(sign)), publish_(std::move(publish)) {}
  base::Status send(const proto::Command& cmd) override;

 private:
  std::string prefix_;
  SignFunction sign_;
  PublishFunction publish_;
};

// Publishes with QoS 1 on client without waiting for the broker's acknowledgement (the hub's
// wait for the final result covers a command that gets lost); fails at once while the client
// is not connected.
PublishFunction publishOn(std::shared_ptr<mqtt::Client> client);

// Subscribes client to every agent's status and result topic; what arrives is posted to the
// hub's executor and handed to it there. Returns once the broker has answered both.
base::Status attach(mqtt::Client& client, const std::string& prefix,
                    boost::asio::any_io_executor executor, std::shared_ptr<Hub> hub);

}  // namespace console
