// The live actions of tova-ctl on one agent: stop, get, put and shell, and what a single run
// needs of them (its standard input, and the stop that Ctrl-C sends).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/fanout.h"
#include "mqtt/client.h"
#include "platform/signals.h"
#include "proto/proto.h"

namespace ctl {

struct Settings;

// A connected client, or the error text (commands.cc).
base::Result<std::shared_ptr<mqtt::Client>> connect(const Settings& s);

int cmdStop(const std::vector<std::string>& argv);
int cmdGet(const std::vector<std::string>& argv);
int cmdPut(const std::vector<std::string>& argv);
int cmdShell(const std::vector<std::string>& argv);

// The bytes of --stdin: a file, or "-" for our standard input up to the limit.
base::Result<std::string> readStdinFlag(const std::string& from);

// Interrupt and termination, taken over before the broker client starts its threads (which
// inherit the blocked signals). Until a handler is set, and when the handler says so, a signal
// ends tova-ctl at once with exit code 130.
class InterruptHook {
 public:
  static std::unique_ptr<InterruptHook> start();
  ~InterruptHook();
  // Returns false to leave at once.
  using Handler = std::function<bool()>;
  void set(Handler h);

 private:
  InterruptHook() = default;
  std::mutex mu_;
  Handler handler_;
  std::unique_ptr<platform::SignalWatcher> watcher_;
};

// During a single run on a terminal: the first Ctrl-C signs and sends the stop of the command
// once it was sent, the second leaves at once (exit code 130).
class StopOnInterrupt {
 public:
  // status: the agent's, when it came; without "cancel" in it, Ctrl-C says so and waits on.
  StopOnInterrupt(InterruptHook& hook, mqtt::Client& client, const control::FanoutSettings& fs,
                  std::string agent, std::optional<proto::Status> status);
  ~StopOnInterrupt();
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;
  // The command as it was sent (with its ID and run binding).
  void sent(const proto::Command& cmd);

 private:
  bool interrupted();

  InterruptHook& hook_;
  mqtt::Client& client_;
  const control::FanoutSettings& fs_;
  const std::string agent_;
  const std::optional<proto::Status> status_;
  std::mutex mu_;  // guards sent_ and count_
  std::optional<proto::Command> sent_;
  int count_ = 0;
};

}  // namespace ctl
