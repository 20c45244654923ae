// The console's broker client as the hub needs it: the agents' statuses handed to the hub, and
// the runs sent through the fan-out engine. The private key stays in this process: the page
// only ever sees results and statuses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "console/hub.h"

namespace mqtt {
class Client;
}

namespace console {

// Subscribes client to every agent's status topic, and to the exact status topic of each known
// agent (a broker such as RabbitMQ hands retained messages only to those); what arrives is
// posted to the hub's executor and handed to it there. Returns once the broker has answered.
// (The results come through the runs' router.)
base::Status attach(mqtt::Client& client, const std::string& prefix,
                    boost::asio::any_io_executor executor, std::shared_ptr<Hub> hub,
                    const std::vector<std::string>& known = {});

// A control::FanoutEngine of its own on client, which must outlive the hub's runs (Hub::stop
// ends them and the engine's thread).
std::shared_ptr<FanOut> fanOutOn(mqtt::Client& client);

}  // namespace console
