#include "ctl/history_cmd_report.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <set>

#include "base/format.h"
#include "base/render.h"
#include "base/unicode.h"
#include "control/duration.h"
#include "ctl/cli.h"

namespace ctl {
std::optional<std::int64_t> parseWhen(std::string_view text, std::int64_t nowMs) {
  if (const std::optional<std::int64_t> d = control::parseDuration(text)) return nowMs - *d * 1000;
  // YYYY-MM-DD, then optionally T or a blank and HH:MM[:SS].
  int f[6] = {0, 0, 0, 0, 0, 0};
  const std::size_t widths[6] = {4, 2, 2, 2, 2, 2};
  const char seps[6] = {'-', '-', 'T', ':', ':', 0};
  std::size_t pos = 0, n = 0;
  for (; n < 6; ++n) {
    if (pos + widths[n] > text.size()) return std::nullopt;
    for (std::size_t k = 0; k < widths[n]; ++k) {
      if (std::isdigit(static_cast<unsigned char>(text[pos + k])) == 0) return std::nullopt;
    }
    std::from_chars(text.data() + pos, text.data() + pos + widths[n], f[n]);
    pos += widths[n];
    if (pos == text.size()) break;
    const char sep = text[pos];
    if (!(sep == seps[n] || (n == 2 && sep == ' '))) return std::nullopt;
    ++pos;
  }
  if (n != 2 && n != 4 && n != 5) return std::nullopt;  // a date, with HH:MM or HH:MM:SS
  std::tm tm{};
  tm.tm_year = f[0] - 1900;
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  tm.tm_isdst = -1;
  std::tm asked = tm;
  const std::time_t t = std::mktime(&tm);
  // What mktime moved (31 February, 25 o'clock) was no time.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != asked.tm_mday ||
      tm.tm_mon != asked.tm_mon || tm.tm_min != asked.tm_min || f[3] > 23 || f[5] > 59) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t) * 1000;
}

std::optional<std::int64_t> parsePruneAge(std::string_view text, std::string& why) {
  const std::string shown = base::zeigeWort(text);
  why = "--older-than needs whole days, weeks or years, such as 90d, 12w or 1y, not " + shown;
  if (text.empty()) return std::nullopt;
  std::int64_t days = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    if (end == pos || end == text.size() || end - pos > 6) return std::nullopt;
    std::int64_t n = 0;
    std::from_chars(text.data() + pos, text.data() + end, n);
    const char unit = text[end];
    if (unit == 'd') {
      days += n;
    } else if (unit == 'w') {
      days += n * 7;
    } else if (unit == 'y') {
      days += n * 365;
    } else {
      if (unit == 'm') {
        why = "--older-than " + shown +
              ": m would be minutes, and a prune counts in whole days or more (d, w, y); for six "
              "months say 180d";
      } else if (unit == 's' || unit == 'h') {
        why = "--older-than " + shown +
              ": a prune counts in whole days or more (d, w, y), not in seconds or hours";
      }
      return std::nullopt;
    }
    pos = end + 1;
  }
  if (days > 36600) {
    why = "--older-than " + shown + " is beyond a hundred years";
    return std::nullopt;
  }
  return days * 86400;
}

PruneDecision decidePrune(bool yes, bool terminal,
                          const std::function<std::optional<std::string>()>& ask) {
  if (yes) return PruneDecision::kDelete;
  if (!terminal) return PruneDecision::kNeedsYes;
  const std::optional<std::string> answer = ask();
  if (!answer) return PruneDecision::kKeep;
  std::string a(base::unicode::trimWhiteSpace(*answer));
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == "y" || a == "yes" || a == "j" || a == "ja" ? PruneDecision::kDelete
                                                         : PruneDecision::kKeep;
}

}  // namespace ctl
