// The page's live session with one agent: stops, a line-mode shell, files, and the snippets.
// Everything that waits for an agent runs on the hub's live threads (stops, shell and inputs on
// one, files on the other), through control::LiveLink; what the pages are told is handed to the
// console's thread.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "console/hub.h"
#include "console/json.h"
#include "control/report.h"
#include "control/terminal.h"

namespace console {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kAnswerWait = 30s;  // for the answer to one stop, input or file piece
// A file sent from the page goes to the agent in pieces of about this many bytes: the page's
// messages are small, the agent takes up to kMaxStdin with one command.
constexpr std::size_t kPutPiece = proto::kMaxStdin - 64 * 1024;

std::string liveError(std::string_view text) {
  return JsonObject().str("t", "error").str("text", text).done();
}

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string liveEvent(std::string_view agent, std::string_view kind, std::string_view text) {
  return JsonObject()
      .str("t", "live")
      .str("agent", agent)
      .str("kind", kind)
      .str("text", text)
      .num("time", now())
      .done();
}

// The "snippets" message of the library.
std::string snippetsMessage(const std::vector<control::Snippet>& list) {
  std::string items = "[";
  for (const control::Snippet& s : list) {
    std::vector<std::string> oses, lines;
    for (const control::SnippetVariant& v : s.variants) {
      oses.push_back(v.os);
      lines.push_back(v.mode == control::SnippetMode::kShell ? base::zeigeZeile(v.line)
                                                             : base::zeigeArgv(v.words));
    }
    if (items.size() > 1) items += ',';
    items += JsonObject()
                 .str("name", s.name)
                 .str("description", base::zeigeZeile(s.description))
                 .strings("params", control::snippetParameters(s))
                 .strings("oses", oses)
                 .strings("lines", lines)
                 .done();
  }
  items += ']';
  return JsonObject().str("t", "snippets").raw("list", items).done();
}

}  // namespace

struct Hub::Live {
  // On the live threads.
  std::mutex mu;  // guards links
  std::map<std::string, std::shared_ptr<control::LiveLink>> links;
  struct Shell {
    std::string id, runId, lineEnd;
    std::int64_t seq = 0;
  };
  std::map<std::string, Shell> shells;  // agent -> its running shell; on the live thread
  struct Upload {
    std::string path;
    std::int64_t written = 0;  // bytes the agent has taken
    std::string buf;           // taken from the page, not yet sent
  };
  std::map<std::pair<SessionId, std::string>, Upload> uploads;  // on the files thread

  // On the console's thread: the shells' output as the page is shown it.
  struct View {
    std::string agent;
    control::TerminalText out, err;
    std::int64_t nextSeq = 0;
  };
  std::map<std::string, View> views;  // run id -> view

  // The agent's link, opened anew when the agent's run is another than the one it was opened
  // for (bound, session, is what the console's thread knows of the agent).
  base::Result<std::shared_ptr<control::LiveLink>> link(const HubOptions& o,
                                                        const std::string& agent,
                                                        const std::string& bound) {
    {
      std::lock_guard lock(mu);
      auto it = links.find(agent);
      if (it != links.end() && !bound.empty() &&
          control::sessionToBind(it->second->status()) == bound) {
        return it->second;
      }
    }
    auto opened = o.openLive(agent);
    if (!opened) return opened.error();
    std::shared_ptr<control::LiveLink> l = std::move(*opened);
    std::lock_guard lock(mu);
    links[agent] = l;
    return l;
  }
};

void Hub::toOneLater(SessionId session, std::string message) {
  asio::post(executor_, [weak = weak_from_this(), session, m = std::move(message)]() mutable {
    if (auto self = weak.lock()) self->outlet_.toOne(session, std::move(m));
  });
}

void Hub::toAllLater(std::string message) {
  asio::post(executor_, [weak = weak_from_this(), m = std::move(message)]() mutable {
    if (auto self = weak.lock()) self->outlet_.toAll(std::move(m));
  });
}

void Hub::liveLater(SessionId session, bool files, std::function<Answer(Live&)> call) {
  base::SerialExecutor& worker = files ? *filesWorker_ : *liveWorker_;
  worker.post([this, call = std::move(call), session] {
    // The hub outlives its workers: stop() ends them before the hub goes.
    Answer a = call(*live_);
    if (!a.toOne.empty()) toOneLater(session, std::move(a.toOne));
    if (!a.toAll.empty()) toAllLater(std::move(a.toAll));
  });
}

void Hub::stopLive() {
  if (liveWorker_) liveWorker_->stop();
  if (filesWorker_) filesWorker_->stop();
  if (live_) {
    std::lock_guard lock(live_->mu);
    live_->links.clear();
  }
}

void Hub::watchShell(std::string agent, std::string id, std::string runId) {
  // The shell's end (exit typed, a stop, the time limit) is its final result, looked at now and
  // then on the live thread.
  auto timer = std::make_shared<asio::steady_timer>(executor_, 250ms);
  timer->async_wait([timer, weak = weak_from_this(), agent, id, runId](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->liveWorker_->post([hub = self.get(), agent, id, runId] {
      Live& live = *hub->live_;
      std::shared_ptr<control::LiveLink> l;
      {
        std::lock_guard lock(live.mu);
        if (auto it = live.links.find(agent); it != live.links.end()) l = it->second;
      }
      std::optional<proto::Result> final;
      if (l) final = l->wait(id, 0ms);
      const auto shell = live.shells.find(agent);
      const bool current = shell != live.shells.end() && shell->second.id == id;
      if (!final && l && current) {
        asio::post(hub->executor_, [weak = hub->weak_from_this(), agent, id, runId] {
          if (auto h = weak.lock()) h->watchShell(agent, id, runId);
        });
        return;
      }
      if (current) live.shells.erase(shell);
      proto::Result f;
      if (final) {
        f = *final;
        l->forget(id);
      } else {
        f.Exit = -1;
        f.Err = "connection lost";
      }
      asio::post(hub->executor_, [weak = hub->weak_from_this(), agent, runId, f] {
        auto h = weak.lock();
        if (!h) return;
        auto v = h->live_->views.find(runId);
        if (v == h->live_->views.end()) return;
        for (auto [tc, stream] : {std::pair{&v->second.out, "stdout"},
                                  std::pair{&v->second.err, "stderr"}}) {
          std::string rest = tc->finish();
          if (rest.empty()) continue;
          h->outlet_.toAll(JsonObject()
                               .str("t", "out")
                               .str("run", runId)
                               .str("agent", agent)
                               .str("stream", stream)
                               .num("seq", v->second.nextSeq)
                               .str("text", rest)
                               .done());
        }
        h->live_->views.erase(v);
        h->outlet_.toAll(endMessage(runId, agent, f, 0, false));
      });
    });
  });
}

void Hub::ensureLive() {
  if (live_) return;
  live_ = std::make_shared<Live>();
  liveWorker_ = std::make_unique<base::SerialExecutor>(base::StopRule::drop);
  filesWorker_ = std::make_unique<base::SerialExecutor>(base::StopRule::drop);
}

bool Hub::liveRequest(SessionId session, const PageRequest& req) {
  static const std::set<std::string> kTypes = {"stop", "shell", "input", "get",
                                               "put",  "snippets", "export", "timeline"};
  if (!kTypes.contains(req.t)) return false;
  ensureLive();
  if (req.t == "snippets") {
    if (!options_.snippets) {
      outlet_.toOne(session, liveError("snippets are not available here (no history file)"));
      return true;
    }
    liveLater(session, true, [read = options_.snippets](Live&) -> Answer {
      auto list = read();
      if (!list) return {liveError("snippets: " + base::zeigeZeile(list.error().text())), {}};
      return {snippetsMessage(*list), {}};
    });
    return true;
  }
  if (req.t == "export") {
    exportSession(session, req);
    return true;
  }
  if (req.t == "timeline") {
    timeline(session, req);
    return true;
  }
  if (!options_.openLive) {
    outlet_.toOne(session, liveError("stops, the shell and files are not available here"));
    return true;
  }
  if (auto s = proto::CheckAgentID(req.agent); !s) {
    outlet_.toOne(session, liveError(base::zeigeWort(req.agent) + ": " + s.error().text()));
    return true;
  }
  std::string bound;
  bool windows = false;
  if (auto it = agents_.find(req.agent); it != agents_.end()) {
    bound = control::sessionToBind(it->second.status);
    windows = it->second.status.OS == "windows";
  }
  const std::string agent = req.agent;
  const HubOptions* o = &options_;
  const std::string by = byOf(session);  // the team console's operator; empty: the console's own
  auto shown = [agent](std::string_view what, const base::Error& e) {
    return liveError(base::format("%s on %s: %s", what, agent, base::zeigeZeile(e.text())));
  };

  if (req.t == "stop") {
    liveLater(session, false, [o, agent, bound, by, id = req.id, shown](Live& live) -> Answer {
      auto l = live.link(*o, agent, bound);
      if (!l) return {shown("stop", l.error()), {}};
      proto::Command stop;
      stop.By = by;
      stop.Cancel = id;
      auto r = (*l)->call(stop, kAnswerWait);
      if (!r) return {shown("stop", r.error()), {}};
      if (!r->Err.empty()) return {shown("stop", base::Error(r->Err)), {}};
      return {{}, liveEvent(agent, "stop", "stopped " + base::zeigeWort(id))};
    });
    return true;
  }

  if (req.t == "shell") {
    const std::string runId = "sh-" + base::randHex(8);
    liveLater(session, false, [this, o, agent, bound, by, windows, runId, shown](Live& live) -> Answer {
      if (auto it = live.shells.find(agent); it != live.shells.end()) {
        return {JsonObject()
                    .str("t", "shell")
                    .str("agent", agent)
                    .str("run", it->second.runId)
                    .str("id", it->second.id)
                    .done(),
                {}};
      }
      auto l = live.link(*o, agent, bound);
      if (!l) return {shown("shell", l.error()), {}};
      const bool win = (*l)->status().OS == "windows" || windows;
      proto::Command shell;
      shell.By = by;
      shell.Argv = win ? std::vector<std::string>{"cmd.exe", "/q"} : std::vector<std::string>{"sh"};
      shell.StdinOpen = true;
      shell.TimeoutS = 24 * 3600;
      const std::string line = win ? "shell (cmd.exe)" : "shell (sh)";
      // The page gets the run before any of its output.
      asio::post(executor_, [weak = weak_from_this(), agent, runId, line] {
        auto h = weak.lock();
        if (!h) return;
        h->live_->views[runId].agent = agent;
        h->outlet_.toAll(JsonObject()
                             .str("t", "run")
                             .str("run", runId)
                             .num("time", now())
                             .str("line", line)
                             .strings("agents", {agent})
                             .boolean("live", true)
                             .str("shell", agent)
                             .done());
      });
      auto id = (*l)->send(shell, [weak = weak_from_this(), ex = executor_, agent,
                                   runId](const proto::Result& chunk) {
        asio::post(ex, [weak, agent, runId, chunk] {
          auto h = weak.lock();
          if (!h) return;
          auto v = h->live_->views.find(runId);
          if (v == h->live_->views.end()) return;
          const bool isErr = chunk.Stream == "stderr";
          std::string text = isErr ? v->second.err.feed(chunk.Data) : v->second.out.feed(chunk.Data);
          v->second.nextSeq = chunk.Seq + 1;
          if (text.empty()) return;
          h->outlet_.toAll(JsonObject()
                               .str("t", "out")
                               .str("run", runId)
                               .str("agent", agent)
                               .str("stream", isErr ? "stderr" : "stdout")
                               .num("seq", chunk.Seq)
                               .str("text", text)
                               .done());
        });
      });
      if (!id) {
        asio::post(executor_, [weak = weak_from_this(), runId, agent, e = id.error()] {
          auto h = weak.lock();
          if (!h) return;
          h->live_->views.erase(runId);
          h->outlet_.toAll(JsonObject()
                               .str("t", "end")
                               .str("run", runId)
                               .str("agent", agent)
                               .num("exit", -1)
                               .str("error", "not sent: " + base::zeigeZeile(e.text()))
                               .done());
        });
        return {shown("shell", id.error()), {}};
      }
      live.shells[agent] = {*id, runId, win ? "\r\n" : "\n", 0};
      toAllLater(liveEvent(agent, "shell", line + " started"));
      asio::post(executor_, [weak = weak_from_this(), agent, id = *id, runId] {
        if (auto h = weak.lock()) h->watchShell(agent, id, runId);
      });
      return {{},
              JsonObject()
                  .str("t", "shell")
                  .str("agent", agent)
                  .str("run", runId)
                  .str("id", *id)
                  .done()};
    });
    return true;
  }

  if (req.t == "input") {
    liveLater(session, false, [o, agent, bound, by, line = req.line, shown](Live& live) -> Answer {
      auto it = live.shells.find(agent);
      if (it == live.shells.end()) {
        return {liveError("no shell runs on " + agent + ": start one first"), {}};
      }
      auto l = live.link(*o, agent, bound);
      if (!l) return {shown("input", l.error()), {}};
      std::string text = line;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      proto::Command input;
      input.By = by;
      input.Input = it->second.id;
      input.Seq = ++it->second.seq;
      input.Stdin = text + it->second.lineEnd;
      base::Result<proto::Result> r = base::Error("");
      // The shell's command and its first inputs are handled by the agent side by side: an
      // input can come before the shell runs, and goes again until it runs or has ended.
      for (int attempt = 0;; ++attempt) {
        r = (*l)->call(input, kAnswerWait);
        if (!r || r->Err != "kein laufender auftrag" || attempt == 100) break;
        if ((*l)->wait(it->second.id, 0ms)) break;
        std::this_thread::sleep_for(50ms);
      }
      if (!r) return {shown("input", r.error()), {}};
      if (!r->Err.empty()) return {shown("input", base::Error(r->Err)), {}};
      return {{}, liveEvent(agent, "input", base::zeigeZeile(text))};
    });
    return true;
  }

  if (req.t == "get") {
    liveLater(session, true, [this, o, agent, bound, by, path = req.path, session,
                              shown](Live& live) -> Answer {
      auto l = live.link(*o, agent, bound);
      if (!l) return {shown("get", l.error()), {}};
      std::int64_t offset = 0;
      for (;;) {
        proto::Command get;
        get.By = by;
        get.Op = "get";
        get.Path = path;
        get.Offset = offset;
        get.Length = proto::kMaxPiece;
        auto bytes = std::make_shared<std::string>();
        auto r = (*l)->call(get, kAnswerWait,
                            [bytes](const proto::Result& chunk) { *bytes += chunk.Bytes; });
        if (!r) return {shown("get", r.error()), {}};
        if (!r->Err.empty()) return {shown("get " + base::zeigeWort(path), base::Error(r->Err)), {}};
        const bool last = offset + static_cast<std::int64_t>(bytes->size()) >= r->Size ||
                          bytes->empty();
        toOneLater(session, JsonObject()
                                .str("t", "file")
                                .str("agent", agent)
                                .str("path", path)
                                .num("offset", offset)
                                .num("size", r->Size)
                                .str("sha256", base::zeigeZeile(r->Sha256))
                                .str("data", proto::EncodeBase64(*bytes))
                                .boolean("last", last)
                                .done());
        offset += static_cast<std::int64_t>(bytes->size());
        if (last) break;
      }
      return {{}, liveEvent(agent, "get",
                            base::format("get %s (%d bytes)", base::zeigeWort(path), offset))};
    });
    return true;
  }

  // put
  liveLater(session, true, [o, agent, bound, by, session, req](Live& live) -> Answer {
    auto answer = [&](std::int64_t offset, std::string_view sha, std::string_view error) {
      return JsonObject()
          .str("t", "put")
          .str("agent", agent)
          .str("path", req.path)
          .num("offset", offset)
          .boolean("last", req.last)
          .str("sha256", sha)
          .str("error", error)
          .done();
    };
    const auto key = std::pair{session, agent};
    auto data = proto::DecodeBase64(req.data);
    if (!data) return {answer(0, "", "the data is not Base64"), {}};
    if (req.offset == 0) live.uploads[key] = {req.path, 0, {}};
    auto it = live.uploads.find(key);
    if (it == live.uploads.end() || it->second.path != req.path ||
        it->second.written + static_cast<std::int64_t>(it->second.buf.size()) != req.offset) {
      live.uploads.erase(key);
      return {answer(0, "", "a part out of order: send the file again from its start"), {}};
    }
    Live::Upload& up = it->second;
    up.buf += *data;
    if (up.buf.size() < kPutPiece && !req.last) {
      return {answer(up.written + static_cast<std::int64_t>(up.buf.size()), "", ""), {}};
    }
    auto l = live.link(*o, agent, bound);
    if (!l) {
      live.uploads.erase(key);
      return {answer(up.written, "", base::zeigeZeile(l.error().text())), {}};
    }
    proto::Command put;
    put.By = by;
    put.Op = "put";
    put.Path = req.path;
    put.Offset = up.written;
    put.Stdin = std::move(up.buf);
    up.buf.clear();
    put.Create = up.written == 0;
    put.Last = req.last;
    auto r = (*l)->call(put, kAnswerWait);
    std::string why = !r ? r.error().text() : r->Err;
    if (!why.empty()) {
      live.uploads.erase(key);
      return {answer(up.written, "", base::zeigeZeile(why)), {}};
    }
    up.written += static_cast<std::int64_t>(put.Stdin.size());
    const std::int64_t written = up.written;
    if (!req.last) return {answer(written, "", ""), {}};
    live.uploads.erase(key);
    return {answer(written, base::zeigeZeile(r->Sha256), ""),
            liveEvent(agent, "put",
                      base::format("put %s (%d bytes)", base::zeigeWort(req.path), written))};
  });
  return true;
}

void Hub::timeline(SessionId session, const PageRequest& req) {
  if (options_.history == nullptr || req.agent.empty() || req.session.empty()) return;
  // Read on the engine's thread (SQLite may wait for the file), listed on this one.
  (void)fanOut_->post([history = options_.history, ex = executor_, weak = weak_from_this(), session,
                       agent = req.agent, s = req.session] {
    control::HistoryQuery q;
    q.agent = agent;
    q.session = s;
    q.limit = 1000;
    asio::post(ex, [weak, session, entries = history->list(q)] {
      if (auto self = weak.lock()) self->listRecords(session, entries);
    });
  });
}

void Hub::exportSession(SessionId session, const PageRequest& req) {
  const std::optional<control::ReportFormat> format = control::parseReportFormat(req.format);
  if (options_.history == nullptr) {
    outlet_.toOne(session, liveError("export: the console keeps no history file"));
    return;
  }
  if (!format || req.agent.empty()) {
    outlet_.toOne(session, liveError("export needs an agent and the format md, json or csv"));
    return;
  }
  // Read on the files thread: a long session's output is not read on the console's.
  liveLater(session, true, [history = options_.history, req, f = *format](Live&) -> Answer {
    (void)history->flush();
    control::HistoryQuery q;
    q.agent = req.agent;
    q.session = req.session;
    if (q.session.empty()) q.sinceMs = req.offset * 1000;  // no session: since the given time
    control::Report report;
    report.withOutput = req.withOutput;
    const base::Status listed = history->forEach(q, [&](const control::HistoryEntry& e) {
      report.items.push_back({e, {}});
      return true;
    });
    if (!listed) return {liveError("export: " + base::zeigeZeile(listed.error().text())), {}};
    if (report.withOutput) {
      for (control::ReportItem& it : report.items) {
        auto chunks = history->output(it.entry.agent, it.entry.id);
        if (!chunks) return {liveError("export: " + base::zeigeZeile(chunks.error().text())), {}};
        it.output = std::move(*chunks);
      }
    }
    report.title = q.session.empty() ? "Agent " + req.agent : "Session " + q.session + " on " + req.agent;
    const char* ext = f == control::ReportFormat::kMarkdown ? "md"
                      : f == control::ReportFormat::kJson   ? "json"
                                                            : "csv";
    return {JsonObject()
                .str("t", "export")
                .str("agent", req.agent)
                .str("format", ext)
                .str("text", control::writeReport(report, f))
                .done(),
            {}};
  });
}

void Hub::runSnippet(SessionId session, const PageRequest& req) {
  if (!options_.snippets) {
    outlet_.toOne(session, liveError("snippets are not available here (no history file)"));
    return;
  }
  ensureLive();
  // The library is read on the files thread (SQLite may wait for the file); the run starts on
  // the console's.
  filesWorker_->post([read = options_.snippets, ex = executor_, weak = weak_from_this(), session,
                      req] {
    auto list = read();
    asio::post(ex, [weak, session, req, list = std::move(list)] {
      auto self = weak.lock();
      if (!self) return;
      if (!list) {
        self->outlet_.toOne(session,
                            liveError("snippets: " + base::zeigeZeile(list.error().text())));
        return;
      }
      self->startRun(session, req, *list);
    });
  });
}

base::Status Hub::snippetArgv(const PageRequest& req, const std::vector<control::Snippet>& snippets,
                              const std::vector<std::string>& agents,
                              std::map<std::string, std::vector<std::string>>& argv,
                              std::string& line) {
  const control::Snippet* s = nullptr;
  for (const control::Snippet& one : snippets) {
    if (one.name == req.line) s = &one;
  }
  if (s == nullptr) return base::errorf("no snippet %s", base::zeigeWort(req.line));
  std::map<std::string, std::string> values;
  line = "snippet " + base::zeigeWort(s->name);
  for (const std::string& kv : req.values) {
    const auto eq = kv.find('=');
    if (eq == std::string::npos || !control::isParameterName(kv.substr(0, eq))) {
      return base::errorf("%s: a parameter is KEY=VALUE", base::zeigeWort(kv));
    }
    values[kv.substr(0, eq)] = kv.substr(eq + 1);
    line += " " + base::zeigeWort(kv);
  }
  for (const std::string& a : agents) {
    const auto known = agents_.find(a);
    const std::string os = known != agents_.end() ? known->second.status.OS : std::string();
    auto expanded = control::expandSnippet(*s, os, values);
    if (!expanded) return base::wrap(base::zeigeWort(a) + ": %w", expanded.error());
    argv[a] = std::move(*expanded);
  }
  return {};
}

}  // namespace console
