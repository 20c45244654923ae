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
#include "ctl/history_cmd_report.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "platform/console.h"

namespace ctl {
namespace {

constexpr const char* kHistoryHelp =
    "usage: tova-ctl history [AGENT] [--since WHEN] [--until WHEN] [--session S] [--limit N]\n"
    "                        [--format table|json]\n"
    "       tova-ctl history show TAG|ID [AGENT] [--raw]\n"
    "       tova-ctl history export (--session S | AGENT --since WHEN [--until WHEN])\n"
    "                        --format md|json|csv [--with-output] [--max-output BYTES]\n"
    "       tova-ctl history prune --older-than AGE [--yes]\n"
    "\n"
    "Every command that run signs is recorded before it is published, with its outcome and its\n"
    "output (up to the agent's 1 MiB cap), in one SQLite file: --history FILE or\n"
    "TOVA_CTL_HISTORY, by default tova/history.sqlite in $XDG_STATE_HOME (~/.local/state), on\n"
    "Windows in %LOCALAPPDATA%; \"off\" keeps none.\n"
    "\n"
    "history lists the newest commands (--limit, default 50; 0 for all), of AGENT or of every\n"
    "agent, of the agent session S (the session value of the agent's run), sent from --since\n"
    "up to --until, oldest first; WHEN is a duration ago (1h30m, 90d: s, m, h, d, w) or a local\n"
    "date and time (2027-01-05, 2027-01-05T14:30). --format json lists one item per run, the\n"
    "agents of a fan-out in it. show writes a command's output to standard output and standard\n"
    "error as the agent sent it (rendered on a terminal unless --raw); TAG is the start of its\n"
    "id that the agent's window shows, and several commands that match are listed. export writes\n"
    "a report for a ticket: who, when, which PC, each command and its outcome, with\n"
    "--with-output its output too (rendered, at most --max-output bytes each, default 4096).\n"
    "prune deletes the commands sent longer ago than --older-than (whole days or more: d, w,\n"
    "y), after saying how many and asking; without a terminal it needs --yes.\n";

int usage(const std::string& problem) {
  return ctl::usage(kHistoryHelp, problem);
}

// --since, --until and --session into q; a problem's text, or empty.
std::string readRange(const Args& a, control::HistoryQuery& q) {
  const std::int64_t now = control::unixMillisNow();
  if (auto it = a.flags.find("since"); it != a.flags.end()) {
    const std::optional<std::int64_t> t = parseWhen(it->second, now);
    if (!t) return "--since needs a duration such as 2h or 7d, or a date such as 2027-01-05";
    q.sinceMs = *t;
  }
  if (auto it = a.flags.find("until"); it != a.flags.end()) {
    const std::optional<std::int64_t> t = parseWhen(it->second, now);
    if (!t) return "--until needs a duration such as 2h or 7d, or a date such as 2027-01-05";
    q.untilMs = *t;
    if (q.untilMs <= q.sinceMs) return "--until is not after --since";
  }
  if (auto it = a.flags.find("session"); it != a.flags.end()) {
    if (it->second.empty()) return "--session needs the session value";
    q.session = it->second;
  }
  return {};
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
  if (std::string problem = readRange(a, q); !problem.empty()) return usage(problem);
  bool asJson = false;
  if (auto it = a.flags.find("format"); it != a.flags.end()) {
    if (it->second != "json" && it->second != "table") return usage("--format is table or json");
    asJson = it->second == "json";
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
  if (asJson) {
    // Items gather the agents of a run, which need not come one after the other.
    std::vector<control::HistoryEntry> entries;
    const base::Status listed = (*history)->forEach(q, [&](const control::HistoryEntry& e) {
      entries.push_back(e);
      return true;
    });
    if (!listed) {
      say(listed.error().text());
      return 1;
    }
    const std::string out = listJson(entries);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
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
                                  base::zeigeWort(e.id), outcomeOf(e),
                                  e.done ? base::format("%d", e.ms) : "-"};
    const std::string* p[5] = {&cells[0], &cells[1], &cells[2], &cells[3], &cells[4]};
    row(p, base::zeigeZeile(commandText(e)));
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
  if (a.positional.size() < 2 || a.positional.size() > 3) return usage("need show TAG [AGENT]");
  const std::string& id = a.positional[1];
  if (id.empty()) return usage("need show TAG [AGENT]");
  auto history = openForReading(a.settings);
  if (!history) {
    say(history.error().text());
    return 1;
  }
  auto found = (*history)->findByTag(id);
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
    say(base::format("%d commands match %s; name one by its id, and its agent: show ID AGENT",
                     entries.size(), base::zeigeWort(id)));
    std::string listed;
    for (const control::HistoryEntry& e : entries) {
      listed += "  " + localTime(e.sentMs / 1000) + "  " + base::zeigeWort(e.agent) + "  " +
                base::zeigeWort(e.id) + "  " + outcomeOf(e) + "  " +
                base::zeigeZeile(commandText(e)) + "\n";
    }
    std::fflush(stdout);
    std::fwrite(listed.data(), 1, listed.size(), stderr);
    return kExitUsage;
  }
  auto chunks = (*history)->output(entries[0].agent, entries[0].id);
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
  if (const control::HistoryEntry& e = entries[0]; !e.action.empty()) {
    // A live action has no output of its own: what it was and how it ended, then an input's
    // bytes as they were sent (rendered on a terminal).
    put(stdout, localTime(e.sentMs / 1000) + "  " + base::zeigeZeile(commandText(e)) + "  " +
                    outcomeOf(e) + (e.error.empty() ? "" : ": " + base::zeigeZeile(e.error)) +
                    "\n");
    if (!e.input.empty() && renderOut) {
      std::string shown = out.feed(e.input);
      shown += out.finish();
      if (!shown.ends_with('\n')) shown += '\n';
      put(stdout, shown);
    } else if (!e.input.empty()) {
      put(stdout, e.input);
    }
  }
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
  std::string why;
  const std::optional<std::int64_t> d = parsePruneAge(it->second, why);
  if (!d) return usage(why);
  auto history = openForReading(a.settings);
  if (!history) {
    say(history.error().text());
    return 1;
  }
  const std::int64_t before = control::unixMillisNow() - *d * 1000;
  auto extent = (*history)->pruneExtent(before);
  if (!extent) {
    say(extent.error().text());
    return 1;
  }
  if (extent->count == 0) {
    say("nothing was sent before " + localTime(before / 1000));
    std::printf("0 commands removed\n");
    return 0;
  }
  say(base::format("%d commands sent from %s to %s (before %s) will be deleted with their output",
                   extent->count, localTime(extent->firstMs / 1000), localTime(extent->lastMs / 1000),
                   localTime(before / 1000)));
  const PruneDecision decision =
      decidePrune(a.flags.contains("yes"), platform::standardInputIsTerminal(),
                  []() -> std::optional<std::string> {
                    std::fputs("Delete them? [y/N] ", stderr);
                    std::fflush(stderr);
                    std::string line;
                    int c;
                    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
                    if (c == EOF && line.empty()) return std::nullopt;
                    return line;
                  });
  if (decision == PruneDecision::kNeedsYes) {
    say("not deleted: without a terminal to ask on, prune needs --yes");
    return kExitUsage;
  }
  if (decision == PruneDecision::kKeep) {
    say("nothing deleted");
    return 1;
  }
  auto removed = (*history)->prune(before);
  if (!removed) {
    say(removed.error().text());
    return 1;
  }
  std::printf("%lld commands removed\n", static_cast<long long>(*removed));
  return 0;
}

int exportReport(const Args& a) {
  control::HistoryQuery q;
  if (std::string problem = readRange(a, q); !problem.empty()) return usage(problem);
  if (a.positional.size() > 2) return usage("export takes at most one AGENT");
  if (a.positional.size() == 2) q.agent = a.positional[1];
  const bool bySession = !q.session.empty();
  if (!bySession && (q.agent.empty() || !a.flags.contains("since"))) {
    return usage("export needs --session S, or AGENT with --since (and --until)");
  }
  auto f = a.flags.find("format");
  if (f == a.flags.end()) return usage("export needs --format md, json or csv");
  const std::optional<ReportFormat> format = parseReportFormat(f->second);
  if (!format) return usage("--format is md, json or csv");
  Report report;
  report.withOutput = a.flags.contains("with-output");
  if (auto m = a.flags.find("max-output"); m != a.flags.end()) {
    const std::string& v = m->second;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), report.maxOutput);
    if (ec != std::errc() || end != v.data() + v.size()) return usage("--max-output needs bytes");
  }
  auto history = openForReading(a.settings);
  if (!history) {
    say(history.error().text());
    return 1;
  }
  const base::Status listed = (*history)->forEach(q, [&](const control::HistoryEntry& e) {
    report.items.push_back({e, {}});
    return true;
  });
  if (!listed) {
    say(listed.error().text());
    return 1;
  }
  if (report.withOutput) {
    for (ReportItem& it : report.items) {
      auto chunks = (*history)->output(it.entry.agent, it.entry.id);
      if (!chunks) {
        say(chunks.error().text());
        return 1;
      }
      it.output = std::move(*chunks);
    }
  }
  report.title = bySession ? "Session " + q.session : "Agent " + q.agent;
  if (bySession && !q.agent.empty()) report.title += " on " + q.agent;
  if (q.sinceMs > 0) report.title += ", from " + localTime(q.sinceMs / 1000);
  if (q.untilMs > 0) report.title += " until " + localTime(q.untilMs / 1000);
  const std::string out = writeReport(report, *format);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int cmdHistory(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv,
                         {"since", "until", "session", "format", "limit", "older-than", "max-output"},
                         {"raw", "yes", "with-output"});
  if (!parsed) return usage(parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage("");
  const std::string first = a.positional.empty() ? "" : a.positional[0];
  if (first == "show") return show(a);
  if (first == "prune") return prune(a);
  if (first == "export") return exportReport(a);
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
