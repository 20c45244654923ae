// The console's state and logic: the agents' statuses, the runs started from the page, their
// results, and the messages to and from the page. Everything here runs on the console's one
// thread (the server's io_context): the MQTT client's handlers post the statuses to it, and each
// run goes through the fan-out engine on a thread of the hub's own, which posts the run's events
// to it in their order.
//
// The messages on the page's WebSocket, one JSON object per text frame, told apart by "t".
// Texts from agents (output, errors, statuses) are rendered before they are sent: control
// characters, escape sequences and invalid bytes arrive as "^[" or "\xNN"; the page sets every
// text with textContent and never as markup.
//
// Page -> server:
//   {"t":"run", "agents":[NAME...], "mode":"words"|"shell", "line":TEXT, "dir":TEXT,
//    "env":["K=V"...], "secretEnv":["K=V"...], "timeout":SECONDS}
//        Runs a command on each agent: "words" splits line as a shell would (quotes group words,
//        nothing is expanded); "shell" runs line through the agent's shell ("cmd /c" for an
//        agent whose status says windows, "sh -c" otherwise). One signed command per agent.
//        "secretEnv" entries are sent like "env" ones; the history keeps their names only.
//   {"t":"code", "ttl":TEXT, "note":TEXT}
//        Makes a session code ("2h", "45m"; empty: 2 hours), with its broker account when the
//        console provisions codes (--provision); note: for whom. The answer goes to this page
//        only.
//   {"t":"revoke", "account":A}
//        Deletes a provisioned code's account on the broker (its agent is disconnected) and
//        clears its retained status.
//   {"t":"show", "agent":N, "id":COMMAND_ID}
//        Asks for a recorded command's output again (from the history file when there is one);
//        the answer is a "run" whose id is "show-" and the command's id, with its "out", "gap"
//        and "end" messages, to this page only.
//   {"t":"stop", "agent":N, "id":COMMAND_ID}        stops a running command of the agent
//   {"t":"shell", "agent":N}                        starts a line-mode shell on the agent (or
//        names the one already running): its output is a "run" of its own
//   {"t":"input", "agent":N, "line":TEXT}           a line for the agent's shell, as typed
//   {"t":"get", "agent":N, "path":P}                fetches a file, piece by piece ("file")
//   {"t":"put", "agent":N, "path":P, "offset":O, "data":BASE64, "last":BOOL}
//        The next part of a file sent to the agent (offset 0 begins it anew); each is answered
//        by a "put" once taken.
//   {"t":"snippets"}                                asks for the snippet library
//   {"t":"export", "agent":N, "session":S, "format":"md"|"json"|"csv", "withOutput":BOOL}
//        The report of the agent's session from the history (no session: all of the agent's
//        since "offset", Unix seconds), to this page as "export".
//   {"t":"timeline", "agent":N, "session":S}        the session's commands from the history
//        (the command line's too), each a "record" to this page
//   A run of a snippet: "run" with "mode":"snippet", "line":NAME, "values":["KEY=VALUE"...];
//        each agent gets the snippet's variant for its OS with the values quoted as data.
//   {"t":"auth", "key":K, "token":T}
//        First, on every connection, taken by the server: the key this page was given, or a
//        link's one-time token (see access.h). Nothing else reaches a page before it.
//
// Server -> page:
//   {"t":"key", "key":K}                            admitted: the key to present next time
//   {"t":"denied", "text":TEXT}                     not admitted; the connection ends
//   {"t":"hello", "prefix":P}                       first, on every connection
//   {"t":"agent", "name":N, "state":"online"|"offline", "host":H, "os":O, "arch":A,
//    "version":V, "since":UNIX_SECONDS, "user":U, "session":S}
//        each status as it arrives (retained or live)
//   {"t":"run", "run":ID, "time":UNIX_SECONDS, "line":TEXT, "agents":[N...], "live":BOOL}
//        A run began (live), or the answer to "show".
//   {"t":"record", "id":COMMAND_ID, "agent":N, "run":RUN, "session":S, "time":UNIX_SECONDS, "line":TEXT,
//    "state":"running"|"done"|"noAnswer"|"unknown", "exit":E, "signal":SIG, "ms":MS, "cut":BOOL,
//    "error":TEXT}
//        One command of the history: after a connect the newest ones (oldest of them first),
//        then each command as it is sent and as it ends. A stop, an input or a file piece also
//        has "action":"stop"|"input"|"get"|"put", its line is its text (as the reports give
//        it), and a piece has "path":P, "at":OFFSET, "bytes":B.
//   {"t":"out", "run":ID, "agent":N, "stream":"stdout"|"stderr", "seq":S, "text":TEXT}
//        Output in sequence order, each chunk once.
//   {"t":"gap", "run":ID, "agent":N, "from":S1, "to":S2}
//        The chunks S1 to S2 never came (the final result, or the end of the wait, came after
//        them).
//   {"t":"end", "run":ID, "agent":N, "exit":E, "signal":SIG, "ms":MS, "cut":BOOL, "error":TEXT,
//    "bytes":B, "noAnswer":BOOL, "note":TEXT}
//        The agent's final result, or none in time (noAnswer), or the command could not be
//        sent (error), or the broker connection was lost meanwhile (error "connection lost").
//        note: what this side adds, when anything ("sent more than its 1 MiB cap", "N of M
//        output chunks lost between agent and control side").
//   {"t":"code", "code":"XXXX-XXXX-XXXX", "account":A, "password":P, "expires":UNIX_SECONDS,
//    "provisioned":BOOL}                             a code made for this page
//   {"t":"codes", "list":[{"account":A, "expires":UNIX_SECONDS, "note":TEXT, "host":H,
//    "user":U, "since":UNIX_SECONDS, "warning":TEXT}...]}
//        The open codes, after a connect and after each change: the note as typed, the host
//        and user of the agent that used it (rendered; since 0: not used yet), and a warning
//        when a second agent logged in with it. A code's session that ends (its account's
//        status offline) revokes it.
//   {"t":"error", "text":TEXT}                       a request of this page could not be done
//   {"t":"broker", "state":"connected"|"reconnecting"|"lost", "since":UNIX_SECONDS}
//        The console's broker connection: after a connect, and on each change. "reconnecting"
//        since the loss; "lost" once it has been away longer than the hub's lostAfter (the
//        console still tries). After a reconnect the agents' retained statuses come again, and
//        an agent not heard of again within relistAfter is shown offline.
//   {"t":"shell", "agent":N, "run":ID, "id":COMMAND_ID}   the agent's shell and its run
//   {"t":"live", "agent":N, "kind":"stop"|"shell"|"input"|"get"|"put", "text":TEXT,
//    "time":UNIX_SECONDS}                           something done in an agent's live session
//   {"t":"file", "agent":N, "path":P, "offset":O, "size":FILE_SIZE, "sha256":HEX, "data":BASE64,
//    "last":BOOL}                                   a piece of a fetched file; sha256 the piece's
//   {"t":"put", "agent":N, "path":P, "offset":O, "last":BOOL, "sha256":HEX, "error":TEXT}
//        the bytes up to offset are taken; with last, the agent's SHA-256 of the whole file
//   {"t":"snippets", "list":[{"name":N, "description":D, "params":[P...], "oses":[OS...],
//    "lines":[TEXT...]}...]}
//   {"t":"export", "agent":N, "format":F, "text":TEXT}   a report for the operator to save
//   {"t":"notice", "text":TEXT}
//        Something about the console itself that the operator must see and that lasts (the
//        history file cannot be written): sent once to every page when it happens, and to each
//        page that connects later.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/result.h"
#include "control/fanout.h"
#include "control/history.h"
#include "control/live.h"
#include "control/snippet.h"
#include "control/status.h"
#include "console/principal.h"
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

// Runs commands on agents and hands out what happens as events: a control::FanoutEngine on the
// console's broker client (see fanOutOn), every run on its one thread.
class FanOut {
 public:
  using Done = std::function<void(base::Result<std::vector<control::AgentOutcome>> outcomes)>;
  virtual ~FanOut() = default;
  // Starts a run and returns at once; its events, then done, come on the engine's thread.
  virtual void start(proto::Command cmd, std::vector<std::string> agents,
                     control::FanoutSettings settings, control::FanoutEvents events,
                     Done done) = 0;
  // Work that may wait for the history's file, off the console's thread; false once stopped.
  virtual bool post(std::function<void()> work) = 0;
  // The runs under way end without further events; work posted before runs; then it waits
  // for the engine's thread.
  virtual void stop() = 0;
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
  virtual base::Result<Made> make(std::int64_t ttlSeconds, const std::string& note) = 0;
  virtual base::Status revoke(const std::string& account) = 0;
  virtual base::Result<std::vector<control::CodeAccount>> open() = 0;
  // A status on a code's account (see control::codeStep): its first run is linked to the code,
  // a second run is recorded and warned of, the end of its session deletes the account and
  // clears its status. Waits for the broker like revoke.
  struct Seen {
    bool changed = false;  // the list of codes changed
    bool ended = false;    // the code was revoked
    std::string warning;   // a second agent on the code
  };
  virtual base::Result<Seen> seen(const control::AgentStatus& s) {
    (void)s;
    return Seen{};
  }
};

struct HubOptions {
  std::string prefix = "tova";
  // How long after a command's own time limit (or 60 s without one) the hub waits for its final
  // result before it says "no answer".
  std::chrono::milliseconds extraWait{15000};
  // Runs under way at once, of all pages; a run beyond is refused with an "error".
  std::size_t maxRunsInFlight = 64;
  // Signs the commands; the key stays in this process.
  control::SignFunction sign;
  // The broker client's one router of results, shared by the runs.
  control::ResultRouter* router = nullptr;
  // Where every command is recorded and the history is read from; none: the runs of this
  // process are kept in memory only.
  control::History* history = nullptr;
  std::string keyFingerprint;
  Codes* codes = nullptr;
  // The broker connection away this long shows as "lost".
  std::chrono::milliseconds lostAfter{30000};
  // After a reconnect, agents whose status has not come again within this long show offline:
  // a broker restarted without persistence has forgotten their retained statuses, and an agent
  // that is still there announces itself again once it has reconnected (within its own backoff).
  std::chrono::milliseconds relistAfter{40000};
  // Opens a live link to an agent, for stops, the shell and files; called on a thread of the
  // hub's own, never the console's. None: the page is told these are not available.
  std::function<base::Result<std::unique_ptr<control::LiveLink>>(const std::string& agent)>
      openLive;
  // The snippet library (read when a page asks or runs one); none: no snippets.
  std::function<base::Result<std::vector<control::Snippet>>()> snippets;
  // Tells the operator's terminal (standard error) what the pages get as a notice; optional.
  std::function<void(const std::string& line)> warn;
  // The operator's name that every command carries (on the team console: the name of the
  // operator logged in on the page, this only where there is none).
  std::string by;
  // The team console: who is logged in on a page (nullptr: nobody, and nothing is done), and the
  // check of a request against their role (console::refusal: empty to go on, else why not), made
  // for every request of a page before it is acted on; with principal and no refusal, nothing
  // is done. Unset: the local console of one operator, who may do everything.
  std::function<const Principal*(SessionId)> principal;
  std::function<std::string(const Principal&, const PageRequest&)> refusal;
};

// The page's "end" message of one agent's run: its outcome, rendered, and the bytes it sent.
std::string endMessage(std::string_view run, std::string_view agent, const proto::Result& f,
                       std::int64_t bytes, bool noAnswer, std::string_view note = {});

class Hub : public PageHandler, public std::enable_shared_from_this<Hub> {
 public:
  Hub(boost::asio::any_io_executor executor, Outlet& outlet, std::shared_ptr<FanOut> fanOut,
      HubOptions options);
  ~Hub() override;

  // A status that came on a status topic.
  void status(control::AgentStatus s);
  // The broker connection was lost (false) or is back (true).
  void connection(bool up);

  void opened(SessionId session) override;
  void message(SessionId session, std::string_view text) override;

  // Cancels the runs and waits for the engine's thread, and ends the
  // thread of the session codes' calls: a call under way finishes (its answer is dropped),
  // calls not yet begun are dropped. Before the Codes, the history and the router go; the
  // destructor does it too. No run starts after it.
  void stop();

  // Runs started whose fan-out has not yet returned; on the executor's thread.
  std::size_t runsInFlight() const { return runsInFlight_; }
  // The display name of the operator on a page of the team console; empty otherwise.
  std::string byOf(SessionId session) const;

 private:
  struct AgentRun;
  struct Run;

  // snippets: the library, for a run of one (read by runSnippet off the console's thread).
  void startRun(SessionId session, const PageRequest& req,
                const std::vector<control::Snippet>& snippets = {});
  void runSnippet(SessionId session, const PageRequest& req);
  // The engine's events, on the console's thread.
  void sent(Run& run, const proto::Command& cmd);
  void output(Run& run, const std::string& agent, const proto::Result& chunk);
  void ended(Run& run, const control::AgentOutcome& outcome, bool noAnswer);
  void runFailed(Run& run, const std::string& why);
  void reap();
  void show(SessionId session, const std::string& agent, const std::string& id);
  void showFromHistory(SessionId session, const std::string& agent, const std::string& id);
  // The recorded commands, as read from the history, to the page that connected.
  void listRecords(SessionId session,
                   const base::Result<std::vector<control::HistoryEntry>>& entries);
  void record(AgentRun& ar);
  void makeCode(SessionId session, const PageRequest& req);
  void revokeCode(SessionId session, const PageRequest& req);
  std::string codesMessage();
  std::string brokerMessage() const;
  // What a call on the worker has to say: to the page that asked, and to all (either may be
  // empty).
  struct Answer {
    std::string toOne, toAll;
  };
  void answerLater(SessionId session, std::function<Answer()> call);
  void historyFailed(const base::Status& s);
  void emit(AgentRun& ar, std::string message);
  // The live session's requests (hub_live.cc); false for a type that is not one of them.
  struct Live;
  bool liveRequest(SessionId session, const PageRequest& req);
  void ensureLive();
  void liveLater(SessionId session, bool files, std::function<Answer(Live&)> call);
  void toOneLater(SessionId session, std::string message);
  void toAllLater(std::string message);
  void watchShell(std::string agent, std::string id, std::string runId);
  base::Status snippetArgv(const PageRequest& req, const std::vector<control::Snippet>& snippets,
                           const std::vector<std::string>& agents,
                           std::map<std::string, std::vector<std::string>>& argv,
                           std::string& line);
  void stopLive();
  void exportSession(SessionId session, const PageRequest& req);
  void timeline(SessionId session, const PageRequest& req);
  // The "record" message of a command of the history.
  std::string historyRecord(const control::HistoryEntry& e) const;

  boost::asio::any_io_executor executor_;
  Outlet& outlet_;
  std::shared_ptr<FanOut> fanOut_;
  HubOptions options_;
  std::size_t runsInFlight_ = 0;  // started, their fan-out not yet returned
  std::map<std::string, control::AgentStatus> agents_;
  std::vector<std::shared_ptr<Run>> runs_;      // oldest first
  std::map<std::string, AgentRun*> byCommand_;  // command id -> its agent's part of a run
  // The broker connection as the page is told: connected, reconnecting, lost; since when.
  const char* linkState_ = "connected";
  std::int64_t linkSince_ = 0;
  std::uint64_t linkChanges_ = 0;        // to tell a timer of an older change
  std::map<std::string, bool> heard_;    // agents whose status came since the last reconnect
  std::unique_ptr<base::SerialExecutor> worker_;  // with codes only
  std::string historyNotice_;                   // its first error, shown to every page
  // Stops, shell and inputs on one thread, files on another (a long transfer holds no stop up);
  // the links and shells in live_ are used only on those threads, the shells' output views only
  // on the console's.
  std::unique_ptr<base::SerialExecutor> liveWorker_, filesWorker_;
  std::shared_ptr<Live> live_;
  std::atomic<bool> stopped_{false};
};

// The JSON of an "agent" message.
std::string agentMessage(const control::AgentStatus& s);

}  // namespace console
