// What `tova-ctl history` reads besides its flags: the times and ages it is given, and the
// answer to prune's question. Pure functions, so that tests see their results.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/history.h"
#include "control/report.h"

namespace ctl {

// The report and the list's JSON are the control library's (control/report.h), shared with the
// console.
using control::commandText;
using control::listJson;
using control::outcomeOf;
using control::parseReportFormat;
using control::Report;
using control::ReportFormat;
using control::ReportItem;
using control::writeReport;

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

}  // namespace ctl
