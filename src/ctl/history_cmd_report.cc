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
namespace {

std::string tagOf(const control::HistoryEntry& e) {
  return e.id.substr(0, 4);
}

std::string timeOf(std::int64_t ms) {
  return localTime(ms / 1000);
}

// ---- JSON: faithful text, escaped; bytes that are not UTF-8 become U+FFFD.
void jsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const base::unicode::Decoded d = base::unicode::decode(s, i);
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  out += '"';
}

std::string json(std::string_view s) {
  std::string out;
  jsonString(out, s);
  return out;
}

std::string jsonArgv(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ',';
    jsonString(out, argv[i]);
  }
  return out + "]";
}

// The fields of one command that every JSON form shares.
std::string jsonFields(const control::HistoryEntry& e) {
  std::string out;
  out += "\"id\":" + json(e.id) + ",\"tag\":" + json(tagOf(e)) + ",\"agent\":" + json(e.agent);
  out += ",\"host\":" + json(e.host) + ",\"user\":" + json(e.user);
  out += ",\"session\":" + json(e.session) + ",\"run\":" + json(e.run);
  out += ",\"sent\":" + json(timeOf(e.sentMs)) + base::format(",\"sentMs\":%d", e.sentMs);
  out += ",\"argv\":" + jsonArgv(e.argv) + ",\"dir\":" + json(e.dir);
  out += ",\"outcome\":" + json(outcomeOf(e));
  out += std::string(",\"done\":") + (e.done ? "true" : "false");
  out += std::string(",\"noAnswer\":") + (e.noAnswer ? "true" : "false");
  out += e.done && e.signal.empty() && e.error.empty() ? base::format(",\"exit\":%d", e.exit)
                                                        : std::string(",\"exit\":null");
  out += ",\"signal\":" + json(e.signal) + ",\"error\":" + json(e.error);
  out += e.done ? base::format(",\"ms\":%d", e.ms) : std::string(",\"ms\":null");
  out += std::string(",\"truncated\":") + (e.truncated ? "true" : "false");
  out += ",\"keyFingerprint\":" + json(e.keyFingerprint);
  if (!e.action.empty()) {
    out += ",\"action\":" + json(e.action);
    if (!e.target.empty()) out += ",\"target\":" + json(e.target);
    if (!e.path.empty()) out += ",\"path\":" + json(e.path) + base::format(",\"offset\":%d", e.pieceAt);
  }
  if (!e.action.empty() || e.bytes > 0) out += base::format(",\"bytes\":%d", e.bytes);
  if (!e.input.empty()) out += ",\"input\":" + json(e.input);
  if (e.eof) out += ",\"eof\":true";
  if (e.size) out += base::format(",\"size\":%d", *e.size);
  if (!e.sha256.empty()) out += ",\"sha256\":" + json(e.sha256);
  return out;
}

// The output shown of a command: its chunks in order, up to max bytes in all.
struct Shown {
  std::vector<control::StoredChunk> chunks;
  std::size_t total = 0;
  bool cut = false;
};
Shown cutOutput(const std::vector<control::StoredChunk>& chunks, std::size_t max) {
  Shown s;
  std::size_t left = max;
  for (const control::StoredChunk& c : chunks) {
    s.total += c.data.size();
    if (left == 0) {
      if (!c.data.empty()) s.cut = true;
      continue;
    }
    control::StoredChunk part = c;
    if (part.data.size() > left) {
      part.data.resize(left);
      s.cut = true;
    }
    left -= part.data.size();
    s.chunks.push_back(std::move(part));
  }
  return s;
}

// ---- Markdown: every text from the record rendered (no control byte, no escape sequence) and
// kept from being read as markup.
std::string mdText(std::string_view s) {
  const std::string r = base::zeigeZeile(s);
  std::string out;
  for (const char c : r) {
    if (std::string_view("\\`*_[]<>|~&#!").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::size_t longestRun(std::string_view s, char c) {
  std::size_t best = 0, run = 0;
  for (const char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A command as code: delimited by more backticks than it holds in a row; in a table cell its
// pipes escaped so that they do not end the cell.
std::string mdCode(std::string_view s, bool inTable = true) {
  const std::string r = base::zeigeZeile(s);
  const std::string fence(longestRun(r, '`') + 1, '`');
  std::string out = fence + " ";
  for (const char c : r) {
    if (c == '|' && inTable) out += '\\';
    out += c;
  }
  return out + " " + fence;
}

// Output as a fenced block, line by line rendered; the fence longer than any run of backticks
// in it, so that nothing in the output ends the block.
std::string mdBlock(const std::string& text) {
  std::string body;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    base::zeigeZeile(body, std::string_view(text).substr(start, nl - start));
    body += '\n';
    start = nl + 1;
  }
  const std::string fence(std::max<std::size_t>(3, longestRun(body, '`') + 1), '`');
  return fence + "text\n" + body + fence + "\n";
}

std::string joined(const std::set<std::string>& values, std::string (*each)(std::string_view)) {
  std::string out;
  for (const std::string& v : values) {
    if (v.empty()) continue;
    if (!out.empty()) out += ", ";
    out += each(v);
  }
  return out.empty() ? "unknown" : out;
}

std::string markdown(const Report& r) {
  std::set<std::string> agents, hosts, users, sessions, keys;
  std::size_t failed = 0;
  for (const ReportItem& it : r.items) {
    const control::HistoryEntry& e = it.entry;
    agents.insert(e.agent);
    hosts.insert(e.host);
    users.insert(e.user);
    sessions.insert(e.session);
    keys.insert(e.keyFingerprint);
    if (outcomeOf(e) != "0") ++failed;
  }
  std::string out = "# " + mdText(r.title) + "\n\n";
  out += "| | |\n|---|---|\n";
  out += "| Agent | " + joined(agents, mdText) + " |\n";
  out += "| PC | " + joined(hosts, mdText) + " |\n";
  out += "| User | " + joined(users, mdText) + " |\n";
  out += "| Session | " + joined(sessions, mdText) + " |\n";
  out += "| Operator key | " + joined(keys, mdText) + " |\n";
  if (!r.items.empty()) {
    out += "| From | " + timeOf(r.items.front().entry.sentMs) + " |\n";
    out += "| To | " + timeOf(r.items.back().entry.sentMs) + " |\n";
  }
  out += base::format("| Commands | %d (%d not exit 0) |\n\n", r.items.size(), failed);
  if (r.items.empty()) return out + "No commands were recorded.\n";
  out += "| Time | Agent | PC | Tag | Command | Exit |\n|---|---|---|---|---|---|\n";
  for (const ReportItem& it : r.items) {
    const control::HistoryEntry& e = it.entry;
    out += "| " + timeOf(e.sentMs) + " | " + mdText(e.agent) + " | " +
           (e.host.empty() ? std::string("unknown") : mdText(e.host)) + " | " + mdText(tagOf(e)) +
           " | " + mdCode(commandText(e)) + " | " + mdText(outcomeOf(e)) + " |\n";
  }
  if (!r.withOutput) return out;
  out += "\n## Output\n";
  for (const ReportItem& it : r.items) {
    const control::HistoryEntry& e = it.entry;
    out += "\n### " + mdText(tagOf(e)) + " on " + mdText(e.agent) + ", " + timeOf(e.sentMs) +
           ": exit " + mdText(outcomeOf(e)) + "\n\n";
    out += mdCode(commandText(e), false) + "\n\n";
    const Shown shown = cutOutput(it.output, r.maxOutput);
    if (shown.total == 0) {
      out += "No output was recorded.\n";
      continue;
    }
    for (const char* stream : {"stdout", "stderr"}) {
      std::string text;
      for (const control::StoredChunk& c : shown.chunks) {
        if (c.stream == stream) text += c.data;
      }
      if (text.empty()) continue;
      out += std::string(stream == std::string_view("stderr") ? "Standard error:\n\n"
                                                              : "Standard output:\n\n");
      out += mdBlock(text) + "\n";
    }
    if (shown.cut) {
      out += base::format("Cut: the first %d of %d bytes are shown.\n", r.maxOutput, shown.total);
    }
    if (e.truncated) out += "The agent cut this output at its limit.\n";
  }
  return out;
}

std::string jsonReport(const Report& r) {
  std::string out = "{\"report\":" + json(r.title) + ",\"commands\":[";
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const ReportItem& it = r.items[i];
    if (i > 0) out += ',';
    out += "{" + jsonFields(it.entry);
    if (r.withOutput) {
      const Shown shown = cutOutput(it.output, r.maxOutput);
      out += ",\"output\":[";
      for (std::size_t j = 0; j < shown.chunks.size(); ++j) {
        if (j > 0) out += ',';
        out += "{\"stream\":" + json(shown.chunks[j].stream) +
               ",\"data\":" + json(shown.chunks[j].data) + "}";
      }
      out += base::format("],\"outputBytes\":%d,\"outputCut\":%s", shown.total,
                          shown.cut ? "true" : "false");
    }
    out += "}";
  }
  return out + "]}\n";
}

// ---- CSV (RFC 4180): every field quoted; text rendered; a field that a spreadsheet would take
// for a formula gets a ' in front.
std::string csvField(std::string_view s) {
  std::string r;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    if (start > 0) r += '\n';
    base::zeigeZeile(r, s.substr(start, nl - start));
    start = nl + 1;
  }
  std::string out = "\"";
  if (!r.empty() && std::string_view("=+-@").find(r[0]) != std::string_view::npos) out += '\'';
  for (const char c : r) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csv(const Report& r) {
  std::string out = "time,agent,host,user,session,run,id,outcome,ms,command";
  out += r.withOutput ? ",output\r\n" : "\r\n";
  for (const ReportItem& it : r.items) {
    const control::HistoryEntry& e = it.entry;
    const std::string cells[] = {timeOf(e.sentMs), e.agent,  e.host,           e.user,
                                 e.session,        e.run,    e.id,             outcomeOf(e),
                                 e.done ? base::format("%d", e.ms) : "",       commandText(e)};
    std::string row;
    for (const std::string& c : cells) {
      if (!row.empty()) row += ',';
      row += csvField(c);
    }
    if (r.withOutput) {
      const Shown shown = cutOutput(it.output, r.maxOutput);
      std::string text;
      for (const control::StoredChunk& c : shown.chunks) text += c.data;
      if (shown.cut) text += base::format("\n[cut: the first %d of %d bytes]", r.maxOutput, shown.total);
      row += ',' + csvField(text);
    }
    out += row + "\r\n";
  }
  return out;
}

}  // namespace

std::optional<ReportFormat> parseReportFormat(std::string_view text) {
  if (text == "md" || text == "markdown") return ReportFormat::kMarkdown;
  if (text == "json") return ReportFormat::kJson;
  if (text == "csv") return ReportFormat::kCsv;
  return std::nullopt;
}

std::string outcomeOf(const control::HistoryEntry& e) {
  if (e.noAnswer) return "no answer";
  if (!e.done) return "-";
  if (!e.error.empty()) return "error";
  if (!e.signal.empty()) return base::zeigeWort(e.signal);
  return base::format("%d", e.exit) + (e.truncated ? " cut" : "");
}

std::string commandText(const control::HistoryEntry& e) {
  using base::zeigeWort;
  if (e.action.empty()) {
    std::string out = base::zeigeArgv(e.argv);
    if (e.bytes > 0) out += base::format(" < %d bytes of input", e.bytes);
    return out;
  }
  if (e.action == "stop") {
    return "stop " + zeigeWort(e.target) + " by key " + zeigeWort(e.keyFingerprint.substr(0, 16));
  }
  if (e.action == "input") {
    std::string out = "input to " + zeigeWort(e.target) + ": ";
    if (e.bytes == 0 && e.eof) return "end of input to " + zeigeWort(e.target);
    out += base::zeigeWortCut(e.input, 256);
    if (e.eof) out += ", then end of input";
    return out;
  }
  const std::string sum = e.sha256.empty() ? std::string() : ", sha256 " + zeigeWort(e.sha256);
  const std::string size = e.size ? base::format(" of %d", *e.size) : std::string();
  if (e.action == "get") {
    return base::format("get %s, %d bytes at %d%s%s", zeigeWort(e.path), e.bytes, e.pieceAt, size,
                        sum);
  }
  if (e.action == "put") {
    return base::format("put %s, %d bytes at %d%s", zeigeWort(e.path), e.bytes, e.pieceAt,
                        e.sha256.empty() ? std::string()
                                         : base::format(", whole file%s%s", size, sum));
  }
  return zeigeWort(e.action);
}

std::string writeReport(const Report& r, ReportFormat f) {
  switch (f) {
    case ReportFormat::kMarkdown:
      return markdown(r);
    case ReportFormat::kJson:
      return jsonReport(r);
    case ReportFormat::kCsv:
      return csv(r);
  }
  return {};
}

std::string listJson(const std::vector<control::HistoryEntry>& oldestFirst) {
  // Items in the order of their first command; a command without a run is an item alone.
  std::vector<std::vector<const control::HistoryEntry*>> items;
  std::map<std::string, std::size_t> byRun;
  for (const control::HistoryEntry& e : oldestFirst) {
    if (!e.run.empty()) {
      auto [it, fresh] = byRun.emplace(e.run, items.size());
      if (!fresh) {
        items[it->second].push_back(&e);
        continue;
      }
    }
    items.push_back({&e});
  }
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const control::HistoryEntry& first = *items[i].front();
    if (i > 0) out += ",\n";
    out += "{\"run\":" + json(first.run) + ",\"sent\":" + json(timeOf(first.sentMs)) +
           base::format(",\"sentMs\":%d", first.sentMs) + ",\"argv\":" + jsonArgv(first.argv) +
           ",\"agents\":[";
    for (std::size_t j = 0; j < items[i].size(); ++j) {
      if (j > 0) out += ',';
      out += "{" + jsonFields(*items[i][j]) + "}";
    }
    out += "]}";
  }
  return out + "]\n";
}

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
