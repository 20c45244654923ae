// What `tova-ctl history` writes besides its table: the report of a session or a time range for a
// ticket (Markdown, JSON, CSV), the list as JSON, and the reading of the times and ages it is
// given. Pure functions over what the history file holds, so that tests see their output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/history.h"

namespace ctl {

enum class ReportFormat { kMarkdown, kJson, kCsv };
std::optional<ReportFormat> parseReportFormat(std::string_view text);

// One command of a report, with its output when that was asked for.
struct ReportItem {
  control::HistoryEntry entry;
  std::vector<control::StoredChunk> output;
};

struct Report {
  std::string title;  // what was asked for: "session X" or "agent A, from .. to .."
  std::vector<ReportItem> items;  // oldest first
  bool withOutput = false;
  std::size_t maxOutput = 4096;  // bytes of each command's output shown, at most
};

// The report in its format: every text from the record rendered or escaped for it.
std::string writeReport(const Report& r, ReportFormat f);

// The list as JSON: one item per run (the agents of one fan-out together), oldest first.
std::string listJson(const std::vector<control::HistoryEntry>& oldestFirst);

// A point in time for --since and --until: a duration ago (2h, 7d) or a local date and time
// (2027-01-05, 2027-01-05T14:30, "2027-01-05 14:30"); Unix milliseconds, nullopt for
// anything else.
std::optional<std::int64_t> parseWhen(std::string_view text, std::int64_t nowMs);

// prune's age: whole days or more, numbers with d, w or y (365 days), also combined. Anything
// else is nullopt with why set to the reason told to the operator.
std::optional<std::int64_t> parsePruneAge(std::string_view text, std::string& why);

// Whether to delete: --yes goes ahead; without it the operator is asked (ask gives the answer
// line, nullopt at the end of the input), which needs a terminal.
enum class PruneDecision { kDelete, kKeep, kNeedsYes };
PruneDecision decidePrune(bool yes, bool terminal,
                          const std::function<std::optional<std::string>()>& ask);

// The command's outcome as the list shows it: exit code, signal, "error", "no answer" or "-".
std::string outcomeOf(const control::HistoryEntry& e);

// What the command was, every part from the record rendered: its arguments (and the size of its
// standard input), or the live action with what the record keeps of it: a stop with its target
// and key, an input with its text (cut at 256 bytes), a file piece with path, bytes, offset, the
// file's size and SHA-256.
std::string commandText(const control::HistoryEntry& e);

}  // namespace ctl
