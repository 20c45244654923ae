#include "ctl/history_cmd.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/format.h"
#include "base/render.h"
#include "control/duration.h"
#include "control/terminal.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "platform/console.h"

namespace ctl {
namespace {

constexpr const char* kHistoryHelp =
    "usage: tova-ctl history [AGENT] [--since DURATION] [--limit N]\n"
    "       tova-ctl history show ID [AGENT] [--raw]\n"
    "       tova-ctl history prune --older-than DURATION\n"
    "\n"
    "Every command that run signs is recorded before it is published, with its outcome and its\n"
    "output (up to the agent's 1 MiB cap), in one SQLite file: --history FILE or\n"
    "TOVA_CTL_HISTORY, by default tova/history.sqlite in $XDG_STATE_HOME (~/.local/state), on\n"
    "Windows in %LOCALAPPDATA%; \"off\" keeps none.\n"
    "\n"
    "history lists the newest commands (--limit, default 50; 0 for all), of AGENT or of every\n"
    "agent, sent within --since (1h30m, 90d: s, m, h, d, w), oldest first. show writes a "
    "command's\n"
    "output to standard output and standard error as the agent sent it (rendered on a terminal\n"
    "unless --raw). prune deletes the commands sent longer ago than --older-than.\n";

int usage(const std::string& problem) {
  return ctl::usage(kHistoryHelp, problem);
}

// How a command ended, in the list's exit column.
std::string outcome(const control::HistoryEntry& e) {
  if (e.noAnswer) return "no answer";
  if (!e.done) return "-";
  if (!e.error.empty()) return "error";
  if (!e.signal.empty()) return base::zeigeWort(e.signal);
  return base::format("%d", e.exit) + (e.truncated ? " cut" : "");
}

base::Result<std::unique_ptr<control::History>> openForReading(const Settings& s) {
  const std::optional<std::string> path = historyPath(s);
  if (!path) return base::Error("no history: it is off, or no state directory is known");
  return control::History::open(*path, control::History::Access::kRead);
}

int list(const Args& a) {
  if (a.positional.size() > 1) return usage("at most one AGENT");
  control::HistoryQuery q;
  q.limit = 50;
  if (!a.positional.empty()) q.agent = a.positional[0];
  if (auto it = a.flags.find("since"); it != a.flags.end()) {
    const std::optional<std::int64_t> d = control::parseDuration(it->second);
    if (!d) return usage("--since needs a duration such as 2h or 7d");
    q.sinceMs = control::unixMillisNow() - *d * 1000;
  }
  if (auto it = a.flags.find("limit"); it != a.flags.end()) {
    const std::string& v = it->second;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q.limit);
    if (ec != std::errc() || end != v.data() + v.size() || q.limit < 0) {
      return usage("--limit needs a number");
    }
  }
  auto history = openForReading(a.settings);
  if (!history) {
    say(history.error().text());
    return 1;
  }
  // The rows are written as they are read, so the widths of the columns come first: of the
  // stored texts (a rendered one that is longer pushes its row's rest along) and of the
  // longest outcome.
  auto extent = (*history)->extent(q);
  if (!extent) {
    say(extent.error().text());
    return 1;
  }
  const std::size_t w[5] = {localTime(0).size(), std::max<std::size_t>(5, extent->agentBytes),
                            std::max<std::size_t>(2, extent->idBytes),
                            std::string_view("no answer").size(),
                            std::max<std::size_t>(2, base::format("%d", extent->maxMs).size())};
  std::string out;
  const auto row = [&](const std::string* cells[5], const std::string& argv) {
    for (int i = 0; i < 5; ++i) {
      const std::size_t pad = w[i] > cells[i]->size() ? w[i] - cells[i]->size() : 0;
      if (i == 4) out.append(pad, ' ');  // numbers to the right
      out += *cells[i];
      if (i != 4) out.append(pad, ' ');
      out += "  ";
    }
    out += argv;
    out += '\n';
    if (out.size() >= 64 * 1024) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  };
  const std::string head[5] = {"TIME", "AGENT", "ID", "EXIT", "MS"};
  const std::string* headCells[5] = {&head[0], &head[1], &head[2], &head[3], &head[4]};
  row(headCells, "COMMAND");
  // Oldest first, so that the newest stand last, next to the prompt.
  const base::Status listed = (*history)->forEach(q, [&](const control::HistoryEntry& e) {
    const std::string cells[5] = {localTime(e.sentMs / 1000), base::zeigeWort(e.agent),
                                  base::zeigeWort(e.id), outcome(e),
                                  e.done ? base::format("%d", e.ms) : "-"};
    const std::string* p[5] = {&cells[0], &cells[1], &cells[2], &cells[3], &cells[4]};
    row(p, base::zeigeZeile(base::zeigeArgv(e.argv)));
    return true;
  });
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (!listed) {
    say(listed.error().text());
    return 1;
  }
  return 0;
}

int show(const Args& a) {
  if (a.positional.size() < 2 || a.positional.size() > 3) return usage("need show ID [AGENT]");
  const std::string& id = a.positional[1];
  auto history = openForReading(a.settings);
  if (!history) {
    say(history.error().text());
    return 1;
  }
  auto found = (*history)->find(id);
  if (!found) {
    say(found.error().text());
    return 1;
  }
  std::vector<control::HistoryEntry>& entries = *found;
  if (a.positional.size() == 3) {
    std::erase_if(entries, [&](const auto& e) { return e.agent != a.positional[2]; });
  }
  if (entries.empty()) {
    say("no command " + base::zeigeWort(id) + " in the history");
    return 1;
  }
  if (entries.size() > 1) {
    say("command " + base::zeigeWort(id) + " went to several agents; name one: show ID AGENT");
    return kExitUsage;
  }
  auto chunks = (*history)->output(entries[0].agent, id);
  if (!chunks) {
    say(chunks.error().text());
    return 1;
  }
  // As run shows it: a terminal gets the output rendered, a file or pipe the bytes unchanged.
  const bool raw = a.flags.contains("raw");
  const bool renderOut = !raw && platform::standardOutputIsTerminal();
  const bool renderErr = !raw && platform::standardErrorIsTerminal();
  control::TerminalText out, err;
  const auto put = [](FILE* f, const std::string& bytes) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  };
  for (const control::StoredChunk& c : *chunks) {
    if (c.stream == "stderr") {
      std::fflush(stdout);
      put(stderr, renderErr ? err.feed(c.data) : c.data);
    } else {
      put(stdout, renderOut ? out.feed(c.data) : c.data);
    }
  }
  if (renderOut) put(stdout, out.finish());
  if (renderErr) put(stderr, err.finish());
  std::fflush(stdout);
  return 0;
}

int prune(const Args& a) {
  if (a.positional.size() != 1) return usage("prune takes no arguments besides --older-than");
  auto it = a.flags.find("older-than");
  if (it == a.flags.end()) return usage("prune needs --older-than, such as 90d");
  const std::optional<std::int64_t> d = control::parseDuration(it->second);
  if (!d) return usage("--older-than needs a duration such as 90d");
  auto history = openForReading(a.settings);
  if (!history) {
    say(history.error().text());
    return 1;
  }
  auto removed = (*history)->prune(control::unixMillisNow() - *d * 1000);
  if (!removed) {
    say(removed.error().text());
    return 1;
  }
  std::printf("%lld commands removed\n", static_cast<long long>(*removed));
  return 0;
}

}  // namespace

int cmdHistory(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {"since", "limit", "older-than"}, {"raw"});
  if (!parsed) return usage(parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage("");
  const std::string first = a.positional.empty() ? "" : a.positional[0];
  if (first == "show") return show(a);
  if (first == "prune") return prune(a);
  return list(a);
}

std::vector<std::string> agentsInHistory(const Settings& s) {
  const std::optional<std::string> path = historyPath(s);
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) return {};
  auto opened = control::History::open(*path);
  if (!opened) return {};
  return (*opened)->agents();
}

RunRecord::RunRecord(const Settings& s) {
  const std::optional<std::string> path = historyPath(s);
  if (!path) return;
  auto opened = control::History::open(*path);
  if (!opened) {
    check(opened.error());
    return;
  }
  history_ = std::move(*opened);
}

RunRecord::~RunRecord() {
  flush();
}

void RunRecord::check(const base::Status& s) {
  if (s || warned_) return;
  warned_ = true;
  say("warning: the history is not kept: " + s.error().text());
}

void RunRecord::sent(const proto::Command& cmd, std::string_view keyFingerprint) {
  if (history_) check(history_->sent(cmd, keyFingerprint));
}
void RunRecord::result(std::string_view agent, const proto::Result& r) {
  if (history_) check(history_->result(agent, r));
}
void RunRecord::noAnswer(std::string_view agent, std::string_view id) {
  if (history_) check(history_->noAnswer(agent, id));
}
void RunRecord::flush() {
  if (history_) check(history_->flush());
}

}  // namespace ctl
