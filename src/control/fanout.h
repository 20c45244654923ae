// One command on many agents. Each agent gets an envelope of its own (own id, nonce, time,
// bound to the run its online status announced), signed and published with a bound on the
// commands in flight; the results are put back in order per agent and handed out as events,
// so that the command line prints them and a web console can stream them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/fanout_report.h"
#include "control/record.h"
#include "control/result_router.h"
#include "mqtt/client.h"
#include "proto/proto.h"

namespace control {

// Why an agent whose status names no run of it was not sent the command.
inline constexpr const char* kNotBound =
    "not bound: its status is missing or names no session, so a copy of the command could run "
    "again after the agent restarts";

// Signs a command's JSON text: the 64-byte Ed25519 signature.
using SignFunction = std::function<base::Result<std::string>(std::string_view message)>;

struct FanoutSettings {
  std::string prefix = "tova";
  std::size_t parallel = 64;  // commands sent and not yet ended, at most
  // How long to wait for an agent's final result, from the publishing of its command.
  std::chrono::milliseconds wait{75000};
  SignFunction sign;
  std::string keyFingerprint;    // passed to the recorder
  Recorder* recorder = nullptr;  // optional
  std::set<std::string> secretEnv;  // names in cmd's Env whose values the recorder withholds
  // agent -> the run its command is bound to (see sessionToBind). An agent not here, or with an
  // empty one, is not sent the command (notSent is kNotBound) unless unbound is set: an unbound
  // command could run again when a captured copy reaches the agent after a restart.
  std::map<std::string, std::string> sessions;
  bool unbound = false;
  // agent -> the host and user its status named, for the record.
  std::map<std::string, AgentSeat> seats;
  // The run the recorder files these commands under; empty: one made for this fan-out.
  std::string run;
  // agent -> the argv its command gets instead of cmd's: a selection of agents with different
  // shells ("cmd /c" on Windows, "sh -c" elsewhere) is still one run, with one progress.
  std::map<std::string, std::vector<std::string>> argv;
  // Shared by the runs on one client (its prefix is the one of the results); none: the run
  // subscribes for itself, which only one run at a time on a client may do.
  ResultRouter* router = nullptr;
  // Optional; once it is true the run sends nothing more and returns within about 50 ms (the
  // flag is looked at that often: it cannot wake the run), as a caller that shuts down must not
  // wait out the commands' time limits. Agents not ended by then get no further event and no
  // record of an end: their outcome is neither answered nor notSent. FanoutEngine::stop ends its
  // runs at once, without a flag.
  const std::atomic<bool>* cancel = nullptr;
};

// Called on the thread that runs fanOut (or the engine's), never with a lock held; any may be
// empty.
struct FanoutEvents {
  // The agent's command was signed and recorded and is about to be published (with its id,
  // argv and run filled in); its results follow as the other events.
  std::function<void(const proto::Command& cmd)> sent;
  // An output chunk, in sequence order per agent, each once.
  std::function<void(const std::string& agent, const proto::Result& chunk)> output;
  // The chunks from `from` on did not all come; the ones after the gap follow as output.
  std::function<void(const std::string& agent, std::int64_t from)> missing;
  // The agent's final result came (after all of its output).
  std::function<void(const AgentOutcome&)> final;
  // No final result within the wait, or (connectionLost) none could be known: the connection
  // was lost meanwhile.
  std::function<void(const AgentOutcome&)> noAnswer;
  // The command could not be signed or published.
  std::function<void(const AgentOutcome&)> notSent;
  // Agents ended (any way) and those of them that did not exit 0, after every change.
  std::function<void(std::size_t done, std::size_t failed)> progress;
  // The broker connection was lost (false) or is back (true). While it is lost nothing is sent
  // and the waits stand still; when it stays away for the whole wait, the open commands end
  // with connectionLost set (through noAnswer).
  std::function<void(bool up)> connection;
  // The recorder's first error; later ones are not reported. The run goes on.
  std::function<void(const base::Error&)> recorderFailed;
};

// Runs cmd (its Agent, ID, Nonce, Ts and Session are filled in per agent) on each of agents
// (repeats ignored) through a connected client. Results come through the router (see
// ResultRouter::listen for the topics). The client must deliver in order (orderedDelivery), so
// that no final result overtakes the output before it. Returns one outcome per agent in the order
// given; an error only when the client does not deliver in order or the results cannot be
// subscribed to (then nothing was sent).
// The run is driven by its events on a loop of its own on the calling thread: results, the
// broker's acknowledgements and the connection's changes are posted to it as they come, and a
// timer wakes it at the next deadline; nothing polls. While the loop is behind by 4 MiB of
// results (its events' callers slow: a terminal, the history's disk), the client's delivery task
// waits, so the client stops reading from the broker (see mqtt::Options::maxMessagesInFlight).
base::Result<std::vector<AgentOutcome>> fanOut(mqtt::Client& client, const proto::Command& cmd,
                                               const std::vector<std::string>& agents,
                                               const FanoutSettings& settings,
                                               const FanoutEvents& events = {});

// Fan-outs on one thread of their own, as many at once as are started: a long-lived caller (the
// web console) runs every command on it, without a thread per run. The runs share the bound of
// 4 MiB of results posted and not yet taken.
class FanoutEngine {
 public:
  using Done = std::function<void(base::Result<std::vector<AgentOutcome>> outcomes)>;
  FanoutEngine();  // starts its thread
  ~FanoutEngine();  // stop()
  FanoutEngine(const FanoutEngine&) = delete;
  FanoutEngine& operator=(const FanoutEngine&) = delete;

  // fanOut on the engine's thread: returns at once; the events and then done (with what fanOut
  // returns) come on that thread. client must outlive the run; nothing starts after stop.
  void start(mqtt::Client& client, proto::Command cmd, std::vector<std::string> agents,
             FanoutSettings settings, FanoutEvents events, Done done);
  // Other work on the engine's thread, in turn with the runs' steps (it may wait for the
  // history's file). False once stop has begun.
  bool post(std::function<void()> work);
  // Ends the runs under way at once (no further event, no done; what was recorded stays), lets
  // work posted before it run, and joins the thread. Not from the engine's thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace control
