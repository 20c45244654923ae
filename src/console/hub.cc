#include "console/hub.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "base/executor.h"
#include "base/random.h"
#include "base/render.h"
#include "console/json.h"
#include "console/words.h"
#include "control/code_sessions.h"
#include "control/provision.h"
#include "control/report.h"
#include "control/terminal.h"

namespace console {

namespace asio = boost::asio;

// A run keeps at most this many bytes of its messages per agent for showing it again: a little
// above the agent's 1 MiB cap once rendered; an agent that sends more is not believed.
constexpr std::size_t kKeptBytes = std::size_t{3} << 20;
// The runs kept in memory for "show", oldest dropped first.
constexpr std::size_t kKeptRuns = 200;

struct Hub::AgentRun {
  std::string runId;
  std::string agent;
  std::string commandId;  // once sent
  control::TerminalText out, err;
  std::vector<std::string> messages;  // "out", "gap" and "end", as sent
  std::size_t keptBytes = 0;
  std::int64_t nextSeq = 0;  // after the last chunk handed out
  // The first chunk of a gap; it ends before the next chunk handed out.
  std::optional<std::int64_t> gapFrom;
  std::int64_t time = 0;
  std::string line;
  std::string session;  // the agent's run it is bound to
  bool ended = false;
  bool noAnswer = false;
  proto::Result final;  // its outcome, once ended
};

struct Hub::Run {
  std::string id;
  std::int64_t time = 0;
  std::string line;
  std::vector<std::string> agentNames;
  std::vector<std::unique_ptr<AgentRun>> agents;
  bool kept = true;  // still among the runs_ kept for showing again

  AgentRun* of(const std::string& agent) {
    for (auto& ar : agents) {
      if (ar->agent == agent) return ar.get();
    }
    return nullptr;
  }
};

namespace {

std::string errorMessage(std::string_view text) {
  return JsonObject().str("t", "error").str("text", text).done();
}

std::string runMessage(const std::string& id, std::int64_t time, const std::string& line,
                       const std::vector<std::string>& agents, bool live) {
  return JsonObject()
      .str("t", "run")
      .str("run", id)
      .num("time", time)
      .str("line", line)
      .strings("agents", agents)
      .boolean("live", live)
      .done();
}

JsonObject recordObject(std::string_view id, std::string_view agent, std::int64_t time,
                        std::string_view line, std::string_view state, const proto::Result& f,
                        std::string_view run = {}, std::string_view session = {}) {
  JsonObject o;
  o.str("run", run)
      .str("session", session)
      .str("t", "record")
      .str("id", id)
      .str("agent", agent)
      .num("time", time)
      .str("line", line)
      .str("state", state)
      .num("exit", f.Exit)
      .str("signal", base::zeigeZeile(f.Signal))
      .num("ms", f.Ms)
      .boolean("cut", f.Truncated)
      .str("error", base::zeigeZeile(f.Err));
  return o;
}

std::string recordMessage(std::string_view id, std::string_view agent, std::int64_t time,
                          std::string_view line, std::string_view state, const proto::Result& f,
                          std::string_view run = {}, std::string_view session = {}) {
  return recordObject(id, agent, time, line, state, f, run, session).done();
}


std::string outMessage(std::string_view run, std::string_view agent, std::string_view stream,
                       std::int64_t seq, std::string_view text) {
  return JsonObject()
      .str("t", "out")
      .str("run", run)
      .str("agent", agent)
      .str("stream", stream)
      .num("seq", seq)
      .str("text", text)
      .done();
}

std::string gapMessage(std::string_view run, std::string_view agent, std::int64_t from,
                       std::int64_t to) {
  return JsonObject()
      .str("t", "gap")
      .str("run", run)
      .str("agent", agent)
      .num("from", from)
      .num("to", to)
      .done();
}

std::string codesMessageOf(Codes& codes) {
  std::string list = "[";
  if (auto open = codes.open()) {
    for (const control::CodeAccount& c : *open) {
      if (list.size() > 1) list += ',';
      list += JsonObject()
                  .str("account", c.account)
                  .num("expires", c.expires)
                  .str("note", c.note)
                  .str("host", base::zeigeZeileCut(c.first.host, control::kShownFieldBytes))
                  .str("user", base::zeigeZeileCut(c.first.user, control::kShownFieldBytes))
                  .num("since", c.first.since)
                  .str("warning", c.second.since != 0 ? control::secondAgentWarning(c) : "")
                  .done();
    }
  }
  list += ']';
  return JsonObject().str("t", "codes").raw("list", list).done();
}

// A shell line as it was typed; other commands word by word.
std::string shownLine(const std::vector<std::string>& argv) {
  if (argv.size() == 3 && ((argv[0] == "sh" && argv[1] == "-c") ||
                           (argv[0] == "cmd" && argv[1] == "/c"))) {
    return base::zeigeZeile(argv[2]);
  }
  return base::zeigeArgv(argv);
}

// How many recorded commands a page that connects is shown.
constexpr std::int64_t kListedRecords = 200;

}  // namespace

std::string endMessage(std::string_view run, std::string_view agent, const proto::Result& f,
                       std::int64_t bytes, bool noAnswer, std::string_view note) {
  return JsonObject()
      .str("t", "end")
      .str("run", run)
      .str("agent", agent)
      .num("exit", f.Exit)
      .str("signal", base::zeigeZeile(f.Signal))
      .num("ms", f.Ms)
      .boolean("cut", f.Truncated)
      .str("error", base::zeigeZeile(f.Err))
      .num("bytes", bytes)
      .boolean("noAnswer", noAnswer)
      .str("note", note)
      .done();
}

std::string agentMessage(const control::AgentStatus& s) {
  // Rendered: a status is the agent's own text, and the page shows what a terminal would.
  return JsonObject()
      .str("t", "agent")
      .str("name", s.agent)
      .str("state", base::zeigeZeileCut(s.status.State, control::kShownFieldBytes))
      .str("host", base::zeigeZeileCut(s.status.Host, control::kShownFieldBytes))
      .str("os", base::zeigeZeileCut(s.status.OS, control::kShownFieldBytes))
      .str("arch", base::zeigeZeileCut(s.status.Arch, control::kShownFieldBytes))
      .str("version", base::zeigeZeileCut(s.status.Version, control::kShownFieldBytes))
      .num("since", s.status.Ts)
      .str("user", base::zeigeZeileCut(s.status.User, control::kShownFieldBytes))
      .str("session", base::zeigeZeileCut(control::sessionToBind(s.status), control::kShownFieldBytes))
      .done();
}

Hub::Hub(asio::any_io_executor executor, Outlet& outlet, std::shared_ptr<FanOut> fanOut,
         HubOptions options)
    : executor_(std::move(executor)),
      outlet_(outlet),
      fanOut_(std::move(fanOut)),
      options_(std::move(options)),
      linkSince_(static_cast<std::int64_t>(std::time(nullptr))) {
  // The calls that wait for the broker, one after the other on a thread of their own, so that
  // the console's thread goes on serving the pages meanwhile; at stop, calls not yet begun go.
  if (options_.codes != nullptr) {
    worker_ = std::make_unique<base::SerialExecutor>(base::StopRule::drop);
  }
}

Hub::~Hub() {
  stop();
}

void Hub::stop() {
  stopped_ = true;
  fanOut_->stop();
  if (worker_) worker_->stop();
  stopLive();
}

void Hub::reap() { --runsInFlight_; }

void Hub::status(control::AgentStatus s) {
  std::string message = agentMessage(s);
  std::string name = s.agent;
  heard_[name] = true;
  // A session code's account: its use is recorded, its end revokes it (on the worker).
  if (options_.codes != nullptr && name.starts_with("s-")) {
    answerLater(0, [codes = options_.codes, warn = options_.warn, s] {
      auto seen = codes->seen(s);
      if (!seen) return Answer{{}, errorMessage(base::zeigeZeile(seen.error().text()))};
      if (!seen->warning.empty() && warn) warn("warning: " + seen->warning);
      return Answer{{}, seen->changed ? codesMessageOf(*codes) : std::string()};
    });
  }
  agents_.insert_or_assign(std::move(name), std::move(s));
  outlet_.toAll(std::move(message));
}

std::string Hub::brokerMessage() const {
  return JsonObject().str("t", "broker").str("state", linkState_).num("since", linkSince_).done();
}

void Hub::connection(bool up) {
  const std::uint64_t change = ++linkChanges_;
  linkState_ = up ? "connected" : "reconnecting";
  linkSince_ = static_cast<std::int64_t>(std::time(nullptr));
  outlet_.toAll(brokerMessage());
  auto later = [this, change](std::chrono::milliseconds after, auto fn) {
    auto timer = std::make_shared<asio::steady_timer>(executor_, after);
    timer->async_wait([timer, weak = weak_from_this(), change, fn](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->linkChanges_ != change) return;
      fn(*self);
    });
  };
  if (!up) {
    later(options_.lostAfter, [](Hub& hub) {
      hub.linkState_ = "lost";
      hub.outlet_.toAll(hub.brokerMessage());
    });
    return;
  }
  // The retained statuses come again with the subscription made anew; who does not announce
  // itself again within relistAfter is gone.
  heard_.clear();
  later(options_.relistAfter, [](Hub& hub) {
    for (auto& [name, s] : hub.agents_) {
      if (hub.heard_.contains(name) || s.status.State != "online") continue;
      s.status.State = "offline";
      s.status.Ts = static_cast<std::int64_t>(std::time(nullptr));
      hub.outlet_.toAll(agentMessage(s));
    }
  });
}

void Hub::opened(SessionId session) {
  outlet_.toOne(session, JsonObject().str("t", "hello").str("prefix", options_.prefix).done());
  outlet_.toOne(session, brokerMessage());
  for (const auto& [name, s] : agents_) outlet_.toOne(session, agentMessage(s));
  if (options_.codes != nullptr) outlet_.toOne(session, codesMessage());
  if (!historyNotice_.empty()) {
    outlet_.toOne(session, JsonObject().str("t", "notice").str("text", historyNotice_).done());
  }
  if (options_.history != nullptr) {
    // Read on the engine's thread (SQLite may wait for the file), listed on this one.
    const bool posted = fanOut_->post(
        [history = options_.history, ex = executor_, weak = weak_from_this(), session] {
          control::HistoryQuery q;
          q.limit = kListedRecords;
          asio::post(ex, [weak, session, entries = history->list(q)] {
            if (auto self = weak.lock()) self->listRecords(session, entries);
          });
        });
    if (!posted) outlet_.toOne(session, errorMessage("the console is shutting down"));
    return;
  }
  for (const auto& run : runs_) {
    for (const auto& ar : run->agents) {
      if (ar->commandId.empty()) continue;  // not sent (yet)
      const char* state = !ar->ended ? "running" : ar->noAnswer ? "noAnswer" : "done";
      outlet_.toOne(session,
                    recordMessage(ar->commandId, ar->agent, ar->time, ar->line, state, ar->final));
    }
  }
}

std::string Hub::historyRecord(const control::HistoryEntry& e) const {
  proto::Result f;
  f.Exit = e.exit;
  f.Signal = e.signal;
  f.Ms = e.ms;
  f.Truncated = e.truncated;
  f.Err = e.error;
  // A command whose end was never recorded: still running here, or its process ended first.
  const bool running = byCommand_.contains(e.id) && !byCommand_.at(e.id)->ended;
  const char* state = e.noAnswer ? "noAnswer"
                      : e.done   ? "done"
                      : running  ? "running"
                                 : "unknown";
  if (e.action.empty()) {
    return recordMessage(e.id, e.agent, e.sentMs / 1000, shownLine(e.argv), state, f, e.run,
                         base::zeigeZeile(e.session));
  }
  // A stop, an input or a file piece: its text as the reports give it, and what it was, so that
  // the page can tell them apart and join the pieces of one transfer.
  JsonObject o = recordObject(e.id, e.agent, e.sentMs / 1000, control::commandText(e), state, f,
                              e.run, base::zeigeZeile(e.session));
  o.str("action", base::zeigeWort(e.action));
  if (e.action == "get" || e.action == "put") {
    o.str("path", base::zeigeZeile(e.path)).num("at", e.pieceAt).num("bytes", e.bytes);
  }
  return o.done();
}

void Hub::listRecords(SessionId session,
                      const base::Result<std::vector<control::HistoryEntry>>& entries) {
  if (!entries) {
    outlet_.toOne(session, errorMessage("history: " + base::zeigeZeile(entries.error().text())));
    return;
  }
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    outlet_.toOne(session, historyRecord(*it));
  }
}

std::string Hub::codesMessage() {
  return codesMessageOf(*options_.codes);
}

void Hub::answerLater(SessionId session, std::function<Answer()> call) {
  // The call runs on the worker; its answer is handed to the pages on the console's thread, if
  // the hub is still there.
  worker_->post([call = std::move(call), session, ex = executor_, weak = weak_from_this()] {
    Answer a = call();
    asio::post(ex, [weak, session, a = std::move(a)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      if (!a.toOne.empty()) self->outlet_.toOne(session, std::move(a.toOne));
      if (!a.toAll.empty()) self->outlet_.toAll(std::move(a.toAll));
    });
  });
}

void Hub::makeCode(SessionId session, const PageRequest& req) {
  if (options_.codes == nullptr) {
    outlet_.toOne(session, errorMessage("session codes are not available here"));
    return;
  }
  std::int64_t ttl = 2 * 3600;
  if (!req.ttl.empty()) {
    auto t = control::parseCodeTtl(req.ttl);
    if (!t) {
      outlet_.toOne(session, errorMessage("validity: " + base::zeigeZeile(t.error().text())));
      return;
    }
    ttl = *t;
  }
  answerLater(session, [codes = options_.codes, ttl, note = req.note] {
    auto made = codes->make(ttl, note);
    if (!made || made->code.size() != 12) {
      return Answer{errorMessage("code: " + (made ? std::string("malformed")
                                                  : base::zeigeZeile(made.error().text()))),
                    {}};
    }
    const std::string& c = made->code;
    return Answer{JsonObject()
                      .str("t", "code")
                      .str("code", c.substr(0, 4) + "-" + c.substr(4, 4) + "-" + c.substr(8))
                      .str("account", made->account)
                      .str("password", c)
                      .num("expires", made->expires)
                      .boolean("provisioned", made->provisioned)
                      .done(),
                  made->provisioned ? codesMessageOf(*codes) : std::string()};
  });
}

void Hub::revokeCode(SessionId session, const PageRequest& req) {
  if (options_.codes == nullptr) {
    outlet_.toOne(session, errorMessage("session codes are not available here"));
    return;
  }
  answerLater(session, [codes = options_.codes, account = req.account] {
    if (auto s = codes->revoke(account); !s) {
      return Answer{errorMessage("revoke: " + base::zeigeZeile(s.error().text())), {}};
    }
    return Answer{{}, codesMessageOf(*codes)};
  });
}

void Hub::record(AgentRun& ar) {
  if (ar.commandId.empty()) return;  // never sent: no command to list
  const char* state = !ar.ended ? "running" : ar.noAnswer ? "noAnswer" : "done";
  outlet_.toAll(recordMessage(ar.commandId, ar.agent, ar.time, ar.line, state, ar.final,
                              ar.runId, ar.session));
}

void Hub::historyFailed(const base::Status& s) {
  // Said once: a history that cannot be written must not stop the commands.
  if (s || !historyNotice_.empty()) return;
  const std::string why = base::zeigeZeile(s.error().text());
  historyNotice_ = (why.starts_with("history") ? why : "history: " + why) +
                   " (commands still run, without a record)";
  if (options_.warn) options_.warn("warning: " + historyNotice_);
  outlet_.toAll(JsonObject().str("t", "notice").str("text", historyNotice_).done());
}

void Hub::message(SessionId session, std::string_view text) {
  auto req = readPageRequest(text);
  if (!req) {
    outlet_.toOne(session, errorMessage("unreadable request: " + req.error().text()));
    return;
  }
  if (options_.principal) {
    const Principal* p = options_.principal(session);
    const std::string why = p == nullptr            ? std::string("not logged in")
                            : !options_.refusal     ? std::string("no role check")
                                                    : options_.refusal(*p, *req);
    if (!why.empty()) {
      outlet_.toOne(session, errorMessage(why));
      return;
    }
  }
  if (req->t == "run" && req->mode == "snippet") {
    runSnippet(session, *req);
  } else if (req->t == "run") {
    startRun(session, *req);
  } else if (req->t == "code") {
    makeCode(session, *req);
  } else if (req->t == "revoke") {
    revokeCode(session, *req);
  } else if (req->t == "show") {
    show(session, req->agent, req->id);
  } else if (liveRequest(session, *req)) {
  } else {
    outlet_.toOne(session, errorMessage("unknown request " + base::zeigeWort(req->t)));
  }
}

std::string Hub::byOf(SessionId session) const {
  if (!options_.principal) return {};
  const Principal* p = options_.principal(session);
  return p == nullptr ? std::string() : p->displayName;
}

void Hub::startRun(SessionId session, const PageRequest& request,
                   const std::vector<control::Snippet>& snippets) {
  const PageRequest* req = &request;
  // Each run holds a thread and its agents' waits until it ends: a page cannot start them
  // without end.
  if (runsInFlight_ >= options_.maxRunsInFlight) {
    outlet_.toOne(session, errorMessage(std::to_string(options_.maxRunsInFlight) +
                                        " runs are under way, the most at once: this one was "
                                        "not started; wait until one ends"));
    return;
  }
  if (req->agents.empty()) {
    outlet_.toOne(session, errorMessage("no agent chosen"));
    return;
  }
  for (const std::string& a : req->agents) {
    if (auto s = proto::CheckAgentID(a); !s) {
      outlet_.toOne(session, errorMessage(base::zeigeWort(a) + ": " + s.error().text()));
      return;
    }
  }
  std::vector<std::string> words;
  std::string line;
  if (req->mode == "words") {
    auto w = splitWords(req->line);
    if (!w) {
      outlet_.toOne(session, errorMessage("the command has " + w.error().text()));
      return;
    }
    words = std::move(*w);
    line = base::zeigeArgv(words);
  } else if (req->mode == "shell") {
    line = base::zeigeZeile(req->line);  // as typed
  } else if (req->mode != "snippet") {
    outlet_.toOne(session, errorMessage("mode must be words, shell or snippet"));
    return;
  }
  if (req->line.find_first_not_of(" \t\r\n") == std::string::npos) {
    outlet_.toOne(session, errorMessage("no command"));
    return;
  }
  std::map<std::string, std::string> env;
  std::set<std::string> secret;  // sent, and kept in the history by name only
  for (const auto* list : {&req->env, &req->secretEnv}) {
    for (const std::string& kv : *list) {
      const auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) {
        outlet_.toOne(session, errorMessage("environment entries are KEY=VALUE"));
        return;
      }
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
      if (list == &req->secretEnv) secret.insert(kv.substr(0, eq));
    }
  }
  if (req->timeout < 0 || req->timeout > 100000000) {
    outlet_.toOne(session, errorMessage("the time limit is whole seconds"));
    return;
  }

  // A command for an agent whose status names no run of it goes out unbound only when the page
  // confirmed it, after the operator saw which agents it concerns.
  if (!req->unbound) {
    std::vector<std::string> unbound;
    for (const std::string& a : req->agents) {
      const auto known = agents_.find(a);
      const bool bound =
          known != agents_.end() && !control::sessionToBind(known->second.status).empty();
      if (!bound && std::find(unbound.begin(), unbound.end(), a) == unbound.end()) {
        unbound.push_back(a);
      }
    }
    if (!unbound.empty()) {
      outlet_.toOne(session, JsonObject()
                                 .str("t", "unbound")
                                 .strings("agents", unbound)
                                 .str("why", control::kNotBound)
                                 .done());
      return;
    }
  }

  auto run = std::make_shared<Run>();
  run->id = base::randHex(8);
  run->time = static_cast<std::int64_t>(std::time(nullptr));
  run->line = line;
  // Each agent once, in the order given.
  for (const std::string& a : req->agents) {
    if (std::find(run->agentNames.begin(), run->agentNames.end(), a) == run->agentNames.end()) {
      run->agentNames.push_back(a);
    }
  }

  proto::Command cmd;
  cmd.Argv = words;  // in shell mode each agent has an argv of its own
  cmd.Dir = req->dir;
  cmd.Env = env;
  cmd.TimeoutS = req->timeout;
  cmd.By = byOf(session);
  if (cmd.By.empty()) cmd.By = options_.by;
  control::FanoutSettings fs;
  fs.prefix = options_.prefix;
  fs.wait = std::chrono::seconds(cmd.TimeoutS > 0 ? cmd.TimeoutS : 60) + options_.extraWait;
  fs.sign = options_.sign;
  fs.keyFingerprint = options_.keyFingerprint;
  fs.recorder = options_.history;
  fs.secretEnv = std::move(secret);
  fs.router = options_.router;
  fs.unbound = req->unbound;
  if (req->mode == "snippet") {
    if (auto s = snippetArgv(*req, snippets, run->agentNames, fs.argv, run->line); !s) {
      outlet_.toOne(session, errorMessage(base::zeigeZeile(s.error().text())));
      return;
    }
  }
  for (const std::string& agent : run->agentNames) {
    auto ar = std::make_unique<AgentRun>();
    ar->runId = run->id;
    ar->agent = agent;
    ar->time = run->time;
    ar->line = req->mode == "words" ? shownLine(words) : run->line;  // as the history shows it
    const auto known = agents_.find(agent);
    // Bound to the agent's current run, so that it cannot be replayed to a later one.
    if (known != agents_.end()) fs.sessions[agent] = control::sessionToBind(known->second.status);
    if (known != agents_.end()) ar->session = base::zeigeZeile(fs.sessions[agent]);
    if (known != agents_.end()) {
      fs.seats[agent] = {known->second.status.Host, known->second.status.User};
    }
    fs.run = run->id;  // the record keeps the console's run as one item
    if (req->mode == "shell") {
      const bool windows = known != agents_.end() && known->second.status.OS == "windows";
      std::vector<std::string> argv = {windows ? "cmd" : "sh", windows ? "/c" : "-c", req->line};
      ar->line = shownLine(argv);
      fs.argv[agent] = std::move(argv);
    }
    run->agents.push_back(std::move(ar));
  }

  // The run's events reach the console's thread in the order the engine hands them out, after
  // the "run" message below, as they are posted to this thread.
  auto post = [ex = executor_, weak = weak_from_this(), run](auto event) {
    asio::post(ex, [weak, run, event = std::move(event)] {
      if (auto self = weak.lock()) event(*self, *run);
    });
  };
  control::FanoutEvents ev;
  ev.sent = [post](const proto::Command& c) {
    post([c](Hub& hub, Run& r) { hub.sent(r, c); });
  };
  ev.output = [post](const std::string& agent, const proto::Result& chunk) {
    post([agent, chunk](Hub& hub, Run& r) { hub.output(r, agent, chunk); });
  };
  ev.missing = [post](const std::string& agent, std::int64_t from) {
    post([agent, from](Hub&, Run& r) {
      if (AgentRun* ar = r.of(agent)) ar->gapFrom = from;
    });
  };
  auto end = [post](bool noAnswer) {
    return [post, noAnswer](const control::AgentOutcome& o) {
      post([o, noAnswer](Hub& hub, Run& r) { hub.ended(r, o, noAnswer); });
    };
  };
  ev.final = end(false);
  ev.noAnswer = end(true);
  ev.notSent = end(false);
  ev.recorderFailed = [post](const base::Error& e) {
    post([e](Hub& hub, Run&) { hub.historyFailed(e); });
  };
  if (!stopped_) {
    fanOut_->start(std::move(cmd), run->agentNames, std::move(fs), std::move(ev),
                   [post](base::Result<std::vector<control::AgentOutcome>> outcomes) {
                     if (!outcomes) {
                       post([why = outcomes.error().text()](Hub& hub, Run& r) {
                         hub.runFailed(r, why);
                       });
                     }
                     post([](Hub& hub, Run&) { hub.reap(); });
                   });
  }
  if (stopped_) {
    outlet_.toOne(session, errorMessage("the console is shutting down"));
    return;
  }
  ++runsInFlight_;
  outlet_.toAll(runMessage(run->id, run->time, run->line, run->agentNames, true));

  runs_.push_back(std::move(run));
  // Old runs leave memory and can no longer be shown again; their events still reach the pages.
  while (runs_.size() > kKeptRuns) {
    runs_.front()->kept = false;
    for (auto& ar : runs_.front()->agents) byCommand_.erase(ar->commandId);
    runs_.erase(runs_.begin());
  }
}

void Hub::sent(Run& run, const proto::Command& cmd) {
  AgentRun* ar = run.of(cmd.Agent);
  if (ar == nullptr) return;
  ar->commandId = cmd.ID;
  if (run.kept) byCommand_[cmd.ID] = ar;
  record(*ar);
}

void Hub::output(Run& run, const std::string& agent, const proto::Result& chunk) {
  AgentRun* ar = run.of(agent);
  if (ar == nullptr || ar->ended) return;
  if (ar->gapFrom) {
    emit(*ar, gapMessage(ar->runId, ar->agent, *ar->gapFrom, chunk.Seq - 1));
    ar->gapFrom.reset();
  }
  ar->nextSeq = chunk.Seq + 1;
  const bool isErr = chunk.Stream == "stderr";
  std::string text = isErr ? ar->err.feed(chunk.Data) : ar->out.feed(chunk.Data);
  if (text.empty()) return;
  emit(*ar, outMessage(ar->runId, ar->agent, isErr ? "stderr" : "stdout", chunk.Seq, text));
}

void Hub::ended(Run& run, const control::AgentOutcome& outcome, bool noAnswer) {
  AgentRun* ar = run.of(outcome.agent);
  if (ar == nullptr || ar->ended) return;
  // What the terminal rendering still holds: an unfinished escape sequence or character.
  for (auto [tc, stream] : {std::pair{&ar->out, "stdout"}, std::pair{&ar->err, "stderr"}}) {
    std::string rest = tc->finish();
    if (rest.empty()) continue;
    emit(*ar, outMessage(ar->runId, ar->agent, stream, ar->nextSeq, rest));
  }
  if (outcome.connectionLost) {
    ar->final.Err = "connection lost";
    ar->final.Exit = -1;
    noAnswer = false;
  } else if (outcome.final) {
    ar->final = *outcome.final;
  } else if (!outcome.notSent.empty()) {
    ar->final.Err = "not sent: " + outcome.notSent;
    ar->final.Exit = -1;
  }
  ar->noAnswer = noAnswer;
  ar->ended = true;
  std::string message =
      endMessage(ar->runId, ar->agent, ar->final, static_cast<std::int64_t>(outcome.bytes),
                 noAnswer, outcome.connectionLost ? std::string() : control::engineNote(outcome));
  ar->messages.push_back(message);
  outlet_.toAll(std::move(message));
  record(*ar);
}

void Hub::runFailed(Run& run, const std::string& why) {
  // Nothing was sent: every agent's panel ends with the reason.
  for (auto& ar : run.agents) {
    control::AgentOutcome o;
    o.agent = ar->agent;
    o.notSent = why;
    ended(run, o, false);
  }
}

void Hub::emit(AgentRun& ar, std::string message) {
  if (ar.keptBytes + message.size() <= kKeptBytes) {
    ar.keptBytes += message.size();
    ar.messages.push_back(message);
  }
  outlet_.toAll(std::move(message));
}

void Hub::show(SessionId session, const std::string& agent, const std::string& id) {
  if (options_.history != nullptr) {
    showFromHistory(session, agent, id);
    return;
  }
  const auto it = byCommand_.find(id);
  if (it == byCommand_.end() || it->second->agent != agent) {
    outlet_.toOne(session, errorMessage("no such command"));
    return;
  }
  const AgentRun& ar = *it->second;
  const std::string run = "show-" + id;
  outlet_.toOne(session, runMessage(run, ar.time, ar.line, {ar.agent}, false));
  // The kept messages name the live run; the page shows them under the run it asked for.
  for (const std::string& m : ar.messages) {
    std::string renamed = m;
    const std::string from = "\"run\":\"" + ar.runId + "\"";
    if (const auto at = renamed.find(from); at != std::string::npos) {
      renamed.replace(at, from.size(), "\"run\":\"" + run + "\"");
    }
    outlet_.toOne(session, std::move(renamed));
  }
}

namespace {

// The messages that show a command of the history again: found by id and agent, its output,
// its end.
void readHistory(control::History& history, const std::string& agent, const std::string& id,
                 std::vector<std::string>& messages) {
  auto found = history.find(id);
  if (!found) {
    messages.push_back(errorMessage("history: " + base::zeigeZeile(found.error().text())));
    return;
  }
  const auto e = std::find_if(found->begin(), found->end(),
                              [&](const control::HistoryEntry& h) { return h.agent == agent; });
  if (e == found->end()) {
    messages.push_back(errorMessage("no such command in the history"));
    return;
  }
  auto chunks = history.output(agent, id);
  if (!chunks) {
    messages.push_back(errorMessage("history: " + base::zeigeZeile(chunks.error().text())));
    return;
  }
  const std::string run = "show-" + id;
  messages.push_back(runMessage(run, e->sentMs / 1000, shownLine(e->argv), {agent}, false));
  control::TerminalText out, err;
  std::int64_t expected = 0;
  std::int64_t bytes = 0;
  for (const control::StoredChunk& c : *chunks) {
    if (c.seq > expected) messages.push_back(gapMessage(run, agent, expected, c.seq - 1));
    expected = c.seq + 1;
    bytes += static_cast<std::int64_t>(c.data.size());
    const bool isErr = c.stream == "stderr";
    std::string text = isErr ? err.feed(c.data) : out.feed(c.data);
    if (!text.empty()) {
      messages.push_back(outMessage(run, agent, isErr ? "stderr" : "stdout", c.seq, text));
    }
  }
  for (auto [tc, stream] : {std::pair{&out, "stdout"}, std::pair{&err, "stderr"}}) {
    std::string rest = tc->finish();
    if (!rest.empty()) messages.push_back(outMessage(run, agent, stream, expected, rest));
  }
  if (e->done || e->noAnswer) {
    proto::Result f;
    f.Exit = e->exit;
    f.Signal = e->signal;
    f.Ms = e->ms;
    f.Truncated = e->truncated;
    f.Err = e->error;
    messages.push_back(endMessage(run, agent, f, bytes, e->noAnswer));
  }
}

}  // namespace

void Hub::showFromHistory(SessionId session, const std::string& agent, const std::string& id) {
  // Read on the engine's thread, never on the console's: the flush may wait for the file.
  const bool posted = fanOut_->post([history = options_.history, ex = executor_,
                                     weak = weak_from_this(), session, agent, id] {
    std::vector<std::string> messages;
    // What is queued reaches the file first, so that a command that just ended shows whole.
    base::Status flushed = history->flush();
    readHistory(*history, agent, id, messages);
    asio::post(ex, [weak, session, flushed, messages = std::move(messages)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->historyFailed(flushed);
      for (std::string& m : messages) self->outlet_.toOne(session, std::move(m));
    });
  });
  if (!posted) outlet_.toOne(session, errorMessage("the console is shutting down"));
}

}  // namespace console
