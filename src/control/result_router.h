// The results of commands, handed to the run that sent each command. A client has one handler per
// topic filter, so runs that share a long-lived client (the web console's) cannot each subscribe
// "<prefix>/+/res" with a handler of their own: the last one would take every result. The
// router holds that one subscription, made once, and hands each result to whoever registered its
// command id; a result for an id nobody registered is dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mqtt/client.h"
#include "proto/proto.h"

namespace control {

class ResultRouter {
 public:
  // Called on the client's delivery tasks, for a result whose command id it was registered
  // with; agent is the one of the topic the result came on. It must return quickly: it runs
  // where the client hands out every message.
  using Sink = std::function<void(std::string_view agent, proto::Result result)>;

  // client must outlive the router; the router's handlers stay with the client and take
  // nothing once the router is gone.
  ResultRouter(mqtt::Client& client, std::string prefix);
  ~ResultRouter();
  ResultRouter(const ResultRouter&) = delete;
  ResultRouter& operator=(const ResultRouter&) = delete;

  // Makes sure the results of agents reach the router: the subscription to "<prefix>/+/res"
  // when there is more than one agent (made once; after that this does nothing), or each
  // agent's own result topic when there is one agent or the broker refuses the wildcard. Waits
  // for the broker's answers; errors: "the broker refuses the result topic(s)[: why]".
  base::Status listen(const std::vector<std::string>& agents);
  // The same in two steps: the subscriptions are asked for now, and the function returned
  // waits for the broker's answers (so that they come in the same round trip as others). Call it
  // once, before the router is gone.
  std::function<base::Status()> startListening(const std::vector<std::string>& agents);

  // Results of the command with this id go to sink from now on, until remove.
  void add(const std::string& id, Sink sink);
  void remove(const std::string& id);

  const std::string& prefix() const { return prefix_; }

 private:
  struct Routes;
  mqtt::Client& client_;
  std::string prefix_;
  std::shared_ptr<Routes> routes_;
};

}  // namespace control
