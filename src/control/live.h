// A live session with one agent: stops, standard input, typed input and file pieces, each a
// signed command. The agent's status is read once: it binds the commands to the agent's run and
// says which actions the agent understands, and nothing it does not list is signed. The results
// of every command come back through one subscription, each command's in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/collector.h"
#include "control/fanout.h"
#include "control/record.h"
#include "control/result_router.h"
#include "mqtt/client.h"
#include "proto/proto.h"

namespace control {

// The actions of cmd that an agent must list in its status's "caps" to be sent it.
std::vector<std::string> capsNeeded(const proto::Command& cmd);

// Refuses, before anything is signed, a command whose actions the status does not list: the
// error names the agent and the missing action.
base::Status checkCaps(std::string_view agent, const proto::Status& status,
                       const proto::Command& cmd);

struct LiveSettings {
  std::string prefix = "tova";
  SignFunction sign;
  std::string keyFingerprint;    // passed to the recorder
  Recorder* recorder = nullptr;  // optional
  std::chrono::milliseconds statusWait{3000};  // for the agent's retained status
};

class LiveLink {
 public:
  // Reads the agent's retained status and subscribes to its results. Errors: no status, an
  // agent that is not online, a broker that refuses the topics.
  static base::Result<std::unique_ptr<LiveLink>> open(mqtt::Client& client, std::string agent,
                                                      LiveSettings settings);
  ~LiveLink();
  LiveLink(const LiveLink&) = delete;
  LiveLink& operator=(const LiveLink&) = delete;

  const proto::Status& status() const { return status_; }
  const std::string& agent() const { return agent_; }

  // Each output chunk of a command, in order and once; on the client's delivery thread.
  using Output = std::function<void(const proto::Result& chunk)>;

  // Fills in ID, Agent, Ts, Nonce and the run binding, checks the agent's caps, signs, records
  // and publishes; the command's ID.
  base::Result<std::string> send(proto::Command cmd, Output output = {});
  // The final result of a command sent, or nullopt when none came within wait.
  std::optional<proto::Result> wait(const std::string& id, std::chrono::milliseconds wait);
  // send in two steps, so that commands can be signed on several threads while others go out:
  // prepare fills in and checks the command and signs it (it may run on any thread, several at
  // once), sendPrepared records and publishes it as send does.
  struct Prepared {
    proto::Command cmd;
    std::string envelope;  // as it goes out
  };
  base::Result<Prepared> prepare(proto::Command cmd) const;
  base::Result<std::string> sendPrepared(Prepared p, Output output = {});
  // send and wait; an error also when no final result came within wait ("no answer").
  base::Result<proto::Result> call(proto::Command cmd, std::chrono::milliseconds wait,
                                   Output output = {});
  // Forgets a command: its later results are dropped.
  void forget(const std::string& id);

 private:
  LiveLink(mqtt::Client& client, std::string agent, LiveSettings settings);
  struct Pending {
    ResultCollector collector;
    Output output;
    std::optional<proto::Result> final;
    bool chunksRecorded = true;
  };
  void take(std::string_view from, proto::Result r);

  mqtt::Client& client_;
  const std::string agent_;
  const LiveSettings settings_;
  proto::Status status_;
  std::string session_;
  std::unique_ptr<ResultRouter> router_;
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  // The router's delivery tasks may still be handing over a result while this link goes: they
  // reach it only through the gate, which the destructor closes first.
  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace control
