// The console's state and logic: the agents' statuses, the runs started from the page, their
// results, and the messages to and from the page. Everything here runs on the console's one
// thread (the server's io_context); the MQTT client's handlers post what they receive to it.
//
// The messages on the page's WebSocket, one JSON object per text frame, told apart by "t".
// Texts from agents (output, errors, statuses) are rendered before they are sent: control
// characters, escape sequences and invalid bytes arrive as "^[" or "\xNN"; the page sets every
// text with textContent and never as markup.
//
// Page -> server:
//   {"t":"run", "agents":[NAME...], "mode":"words"|"shell", "line":TEXT, "dir":TEXT,
//    "env":["K=V"...], "timeout":SECONDS}
//        Runs a command on each agent: "words" splits line as a shell would (quotes group words,
//        nothing is expanded); "shell" runs line through the agent's shell ("cmd /c" for an
//        agent whose status says windows, "sh -c" otherwise). One signed command per agent.
//   {"t":"code", "ttl":TEXT}
//        Makes a session code ("2h", "45m"; empty: 2 hours), with its broker account when the
//        console provisions codes (--provision). The answer goes to this page only.
//   {"t":"revoke", "account":A}
//        Deletes a provisioned code's account on the broker (its agent is disconnected).
//   {"t":"show", "agent":N, "id":COMMAND_ID}
//        Asks for a recorded command's output again (from the history file when there is one);
//        the answer is a "run" whose id is "show-" and the command's id, with its "out", "gap"
//        and "end" messages, to this page only.
//
// Server -> page:
//   {"t":"hello", "prefix":P}                       first, on every connection
//   {"t":"agent", "name":N, "state":"online"|"offline", "host":H, "os":O, "arch":A,
//    "version":V, "since":UNIX_SECONDS}             each status as it arrives (retained or live)
//   {"t":"run", "run":ID, "time":UNIX_SECONDS, "line":TEXT, "agents":[N...], "live":BOOL}
//        A run began (live), or the answer to "show".
//   {"t":"record", "id":COMMAND_ID, "agent":N, "time":UNIX_SECONDS, "line":TEXT,
//    "state":"running"|"done"|"noAnswer"|"unknown", "exit":E, "signal":SIG, "ms":MS, "cut":BOOL,
//    "error":TEXT}
//        One command of the history: after a connect the newest ones (oldest of them first),
//        then each command as it is sent and as it ends.
//   {"t":"out", "run":ID, "agent":N, "stream":"stdout"|"stderr", "seq":S, "text":TEXT}
//        Output in sequence order, each chunk once.
//   {"t":"gap", "run":ID, "agent":N, "from":S1, "to":S2}
//        The chunks S1 to S2 never came (the final result came after them).
//   {"t":"end", "run":ID, "agent":N, "exit":E, "signal":SIG, "ms":MS, "cut":BOOL, "error":TEXT,
//    "bytes":B, "noAnswer":BOOL}
//        The agent's final result, or none in time (noAnswer), or the command could not be
//        sent (error).
//   {"t":"code", "code":"XXXX-XXXX-XXXX", "account":A, "password":P, "expires":UNIX_SECONDS,
//    "provisioned":BOOL}                             a code made for this page
//   {"t":"codes", "list":[{"account":A, "expires":UNIX_SECONDS}...]}
//        The open codes, after a connect and after each change.
//   {"t":"error", "text":TEXT}                       a request of this page could not be done
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/history.h"
#include "control/status.h"
#include "proto/proto.h"

namespace console {

struct PageRequest;
using SessionId = std::uint64_t;

// Where the hub's messages go: the server's WebSocket sessions.
class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual void toAll(std::string message) = 0;
  virtual void toOne(SessionId session, std::string message) = 0;
};

// What the server hands to the hub: pages that connect, and their messages.
class PageHandler {
 public:
  virtual ~PageHandler() = default;
  virtual void opened(SessionId session) = 0;
  virtual void message(SessionId session, std::string_view text) = 0;
};

// Signs a command and publishes it to its agent. The one place where commands leave the console.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Status send(const proto::Command& cmd) = 0;
};

// Session codes: made (and provisioned on the broker when the console does that), listed and
// revoked. make and revoke wait for the broker's answers: the hub calls them on a thread of its
// own, one call at a time, never on the console's thread; open only reads what is kept here.
class Codes {
 public:
  struct Made {
    std::string code;  // twelve characters
    std::string account;
    std::int64_t expires = 0;  // Unix seconds; 0 when not provisioned
    bool provisioned = false;
  };
  virtual ~Codes() = default;
  virtual base::Result<Made> make(std::int64_t ttlSeconds) = 0;
  virtual base::Status revoke(const std::string& account) = 0;
  virtual base::Result<std::vector<control::CodeAccount>> open() = 0;
};

struct HubOptions {
  std::string prefix = "tova";
  // How long after a command's own time limit (or 60 s without one) the hub waits for its final
  // result before it says "no answer".
  std::chrono::milliseconds extraWait{15000};
  // Where every command is recorded and the history is read from; none: the runs of this
  // process are kept in memory only.
  control::History* history = nullptr;
  std::string keyFingerprint;
  Codes* codes = nullptr;
};

class Hub : public PageHandler, public std::enable_shared_from_this<Hub> {
 public:
  Hub(boost::asio::any_io_executor executor, Outlet& outlet, Sender& sender, HubOptions options);
  ~Hub() override;

  // A status that came on a status topic.
  void status(control::AgentStatus s);
  // A result that came on agent's result topic.
  void result(const std::string& agent, proto::Result r);

  void opened(SessionId session) override;
  void message(SessionId session, std::string_view text) override;

  // Ends the thread of the session codes' calls: a call under way finishes (its answer is
  // dropped), calls not yet begun are dropped. Before the Codes go; the destructor does it too.
  void stop();

 private:
  struct AgentRun;
  struct Run;
  class Worker;

  void startRun(SessionId session, const PageRequest& req);
  void show(SessionId session, const std::string& agent, const std::string& id);
  void showFromHistory(SessionId session, const std::string& agent, const std::string& id);
  void record(AgentRun& ar);
  void makeCode(SessionId session, const PageRequest& req);
  void revokeCode(SessionId session, const PageRequest& req);
  std::string codesMessage();
  // What a call on the worker has to say: to the page that asked, and to all (either may be
  // empty).
  struct Answer {
    std::string toOne, toAll;
  };
  void answerLater(SessionId session, std::function<Answer()> call);
  void historyFailed(const base::Status& s);
  void emit(AgentRun& ar, std::string message);
  void finish(AgentRun& ar, std::string message);
  void noAnswer(AgentRun& ar);

  boost::asio::any_io_executor executor_;
  Outlet& outlet_;
  Sender& sender_;
  HubOptions options_;
  std::map<std::string, control::AgentStatus> agents_;
  std::vector<std::unique_ptr<Run>> runs_;      // oldest first
  std::map<std::string, AgentRun*> byCommand_;  // command id -> its agent's part of a run
  bool historyFailed_ = false;                  // its first error was shown
  std::unique_ptr<Worker> worker_;              // with codes only
};

// The JSON of an "agent" message.
std::string agentMessage(const control::AgentStatus& s);

}  // namespace console
