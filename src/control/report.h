// The report of recorded commands for a ticket (Markdown, JSON, CSV) and the history's list as
// JSON: pure functions over what the history file holds, shared by `tova-ctl history` and the
// console's export of a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/history.h"

namespace control {

enum class ReportFormat { kMarkdown, kJson, kCsv };
std::optional<ReportFormat> parseReportFormat(std::string_view text);

// One command of a report, with its output when that was asked for.
struct ReportItem {
  HistoryEntry entry;
  std::vector<StoredChunk> output;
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
std::string listJson(const std::vector<HistoryEntry>& oldestFirst);

// The command's outcome as the list shows it: exit code, signal, "error", "no answer" or "-".
std::string outcomeOf(const HistoryEntry& e);

// What the command was, every part from the record rendered: its arguments (and the size of its
// standard input), or the live action with what the record keeps of it: a stop with its target
// and key, an input with its text (cut at 256 bytes), a file piece with path, bytes, offset, the
// file's size and SHA-256.
std::string commandText(const HistoryEntry& e);

// Unix seconds as local "YYYY-MM-DD HH:MM:SS".
std::string localTime(std::int64_t seconds);

}  // namespace control
