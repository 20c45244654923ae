#include "ctl/run_many.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/format.h"
#include "base/render.h"
#include "control/discovery.h"
#include "control/fanout_report.h"
#include "control/glob.h"
#include "control/outnames.h"
#include "control/terminal.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "platform/console.h"

namespace ctl {
namespace {

using namespace std::chrono_literals;

// "12/200 done, 1 failed" on the last line of a terminal, redrawn in place. Whatever else goes
// to the terminal takes the line away first and puts it back after. Blanks rather than an
// escape sequence clear it: a Windows console shows escape sequences unless told otherwise.
class Progress {
 public:
  Progress(std::size_t total, bool on) : total_(total), on_(on) {}
  void update(std::size_t done, std::size_t failed) {
    done_ = done;
    failed_ = failed;
    show();
  }
  void clear() {
    if (shown_ == 0) return;
    write("\r" + std::string(shown_, ' ') + "\r");
    shown_ = 0;
  }
  void show() {
    if (!on_) return;
    const std::string text = base::format("%d/%d done, %d failed", done_, total_, failed_);
    // A shorter text than the one shown still covers it.
    std::string line = "\r" + text;
    if (text.size() < shown_) line.append(shown_ - text.size(), ' ');
    write(line);
    shown_ = std::max(shown_, text.size());
  }

 private:
  static void write(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }

  std::size_t total_, done_ = 0, failed_ = 0;
  bool on_;
  std::size_t shown_ = 0;  // length of the text on the terminal's line
};

// Each agent's output: prefixed lines on our standard output and standard error (rendered on a
// terminal unless raw), or the bytes into DIR/<agent>.stdout and DIR/<agent>.stderr.
class ManyWriter {
 public:
  ManyWriter(std::string outDir, std::map<std::string, std::string> stems, bool raw,
             Progress& progress)
      : outDir_(std::move(outDir)),
        stems_(std::move(stems)),
        renderOut_(!raw && platform::standardOutputIsTerminal()),
        renderErr_(!raw && platform::standardErrorIsTerminal()),
        progress_(progress) {}

  void write(const std::string& agent, const proto::Result& chunk) {
    const bool err = chunk.Stream == "stderr";
    Agent& a = of(agent);
    if (!outDir_.empty()) {
      if (FILE* f = file(agent, a, err)) {
        if (std::fwrite(chunk.Data.data(), 1, chunk.Data.size(), f) != chunk.Data.size()) {
          unwritten(agent, path(agent, err));
        }
      }
      return;
    }
    const bool render = err ? renderErr_ : renderOut_;
    control::TerminalText& text = err ? a.errText : a.outText;
    put(err, (err ? a.errLines : a.outLines).feed(render ? text.feed(chunk.Data) : chunk.Data));
  }

  // The agent has ended: what its streams still hold goes out, its files are closed (made
  // empty when it wrote nothing there).
  void end(const std::string& agent) {
    Agent& a = of(agent);
    if (!outDir_.empty()) {
      for (bool err : {false, true}) {
        if (FILE* f = file(agent, a, err)) {
          if (std::fclose(f) != 0) unwritten(agent, path(agent, err));
        }
        (err ? a.errFile : a.outFile) = nullptr;
      }
      agents_.erase(agent);
      return;
    }
    std::string out = renderOut_ ? a.outLines.feed(a.outText.finish()) : std::string();
    out += a.outLines.finish();
    std::string err = renderErr_ ? a.errLines.feed(a.errText.finish()) : std::string();
    err += a.errLines.finish();
    put(false, out);
    put(true, err);
    agents_.erase(agent);
  }

 private:
  struct Agent {
    explicit Agent(const std::string& name) : outLines(name + ": "), errLines(name + ": ") {}
    control::PrefixedLines outLines, errLines;
    control::TerminalText outText, errText;
    FILE* outFile = nullptr;
    FILE* errFile = nullptr;
    bool opened = false;
  };

  Agent& of(const std::string& agent) { return agents_.try_emplace(agent, agent).first->second; }

  std::string path(const std::string& agent, bool err) const {
    const auto stem = stems_.find(agent);
    const std::string& name = stem != stems_.end() ? stem->second : agent;
    return (std::filesystem::path(outDir_) / (name + (err ? ".stderr" : ".stdout"))).string();
  }

  void unwritten(const std::string& agent, const std::string& file) {
    std::string& note = notes_[agent];
    if (note.find(file) != std::string::npos) return;
    note += (note.empty() ? "cannot write " : ", ") + file;
  }

 public:
  // What could not be written, by agent, for the summary table.
  const std::map<std::string, std::string>& notes() const { return notes_; }

 private:

  FILE* file(const std::string& agent, Agent& a, bool err) {
    if (!a.opened) {
      a.opened = true;
      a.outFile = std::fopen(path(agent, false).c_str(), "wb");
      a.errFile = std::fopen(path(agent, true).c_str(), "wb");
      if (a.outFile == nullptr) unwritten(agent, path(agent, false));
      if (a.errFile == nullptr) unwritten(agent, path(agent, true));
    }
    return err ? a.errFile : a.outFile;
  }

  void put(bool err, const std::string& bytes) {
    if (bytes.empty()) return;
    progress_.clear();
    FILE* f = err ? stderr : stdout;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    progress_.show();
  }

  std::string outDir_;
  std::map<std::string, std::string> stems_;  // agent -> file name without suffix
  std::map<std::string, std::string> notes_;  // agent -> the files that could not be written
  bool renderOut_, renderErr_;
  Progress& progress_;
  std::map<std::string, Agent> agents_;
};

}  // namespace

int runMany(mqtt::Client& client, const proto::Command& cmd, const ManyTargets& many,
            control::FanoutSettings fs) {
  // The named agents' statuses are asked for by name too: their sessions bind the commands.
  std::vector<std::string> known = many.known;
  for (const std::string& t : many.targets) {
    if (!control::isGlob(t)) known.push_back(t);
  }
  auto found = control::discoverAgents(client, fs.prefix, known);
  bool needOnline = many.all;
  for (const std::string& t : many.targets) needOnline = needOnline || control::isGlob(t);
  if (!found && needOnline) {
    say(found.error().text());
    client.disconnect(500ms);
    return kExitBroker;
  }
  const std::vector<std::string> online = found ? found->online() : std::vector<std::string>{};

  std::vector<std::string> agents;
  std::set<std::string> picked;
  auto pick = [&](const std::string& name) {
    if (picked.insert(name).second) agents.push_back(name);
  };
  for (const std::string& t : many.targets) {
    if (!control::isGlob(t)) {
      pick(t);
      continue;
    }
    bool any = false;
    for (const std::string& name : online) {
      if (control::globMatch(t, name)) {
        pick(name);
        any = true;
      }
    }
    if (!any) {
      say("no online agent matches " + base::zeigeWort(t));
      client.disconnect(500ms);
      return kExitUsage;
    }
  }
  if (many.all) {
    if (online.empty()) {
      say("no agent is online");
      client.disconnect(500ms);
      return kExitUsage;
    }
    for (const std::string& name : online) pick(name);
  }
  if (found) {
    for (const auto& [name, s] : found->byAgent) {
      fs.sessions[name] = control::sessionToBind(s.status);
      fs.seats[name] = {s.status.Host, s.status.User};
    }
  }
  // Agents without a known run get the command only with --unbound (see kNotBound).
  std::size_t unbound = 0;
  for (const std::string& name : agents) {
    if (fs.sessions[name].empty()) ++unbound;
  }
  if (unbound > 0 && fs.unbound) {
    say(base::format("warning: %d agents get the command unbound, as their status names no "
                     "session", unbound));
  }
  if (!many.outDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(many.outDir, ec);
    if (ec) {
      say(base::format("--out %s: %s", many.outDir, ec.message()));
      client.disconnect(500ms);
      return kExitUsage;
    }
  }

  Progress progress(agents.size(), platform::standardErrorIsTerminal());
  ManyWriter writer(many.outDir, control::outputFileStems(agents), many.raw, progress);
  control::FanoutEvents events;
  events.output = [&](const std::string& agent, const proto::Result& chunk) {
    writer.write(agent, chunk);
  };
  events.missing = [&](const std::string& agent, std::int64_t from) {
    progress.clear();
    say(base::format("%s: output chunks from %d on are missing", agent, from));
  };
  auto ended = [&](const control::AgentOutcome& o) {
    writer.end(o.agent);
    if (std::string note = control::engineNote(o); !note.empty() && !o.connectionLost) {
      progress.clear();
      say(base::format("%s: %s", o.agent, note));
    }
    if (o.dropped > 0) {
      progress.clear();
      say(base::format("%s: %d output chunks dropped: numbered too far ahead, or too many waiting",
                       o.agent, o.dropped));
    }
  };
  events.final = ended;
  events.noAnswer = ended;
  events.notSent = ended;
  events.progress = [&](std::size_t done, std::size_t failed) { progress.update(done, failed); };
  events.connection = [&](bool up) {
    progress.clear();
    connectionNotice(up);
    progress.show();
  };
  events.recorderFailed = [&](const base::Error& e) {
    progress.clear();
    say("warning: the history is not kept: " + e.text());
  };
  progress.show();
  auto outcomes = control::fanOut(client, cmd, agents, fs, events);
  progress.clear();
  client.disconnect(500ms);
  if (!outcomes) {
    say(outcomes.error().text());
    return kExitBroker;
  }
  for (control::AgentOutcome& o : *outcomes) {
    if (auto n = writer.notes().find(o.agent); n != writer.notes().end()) o.localNote = n->second;
    if (std::string d = droppedMessages().noteFor(o.agent); !d.empty()) {
      o.localNote += (o.localNote.empty() ? "" : "; ") + d;
    }
  }
  if (unbound > 0 && !fs.unbound) {
    say(base::format("%d agents were not sent the command, as their status names no session; "
                     "--unbound sends it anyway", unbound));
  }
  const std::string table = control::summaryTable(*outcomes);
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  // Not one agent was sent the command, for want of a session: a usage matter, not "no answer".
  if (unbound == agents.size() && !fs.unbound) return kExitUsage;
  const int code = control::fanoutExitCode(*outcomes);
  if (code == kExitNoAnswer) say(kCheckHint);
  // Output that was not kept is not a success, whatever the agents said.
  return code == 0 && !writer.notes().empty() ? 1 : code;
}

}  // namespace ctl
