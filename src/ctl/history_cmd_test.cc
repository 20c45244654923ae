#include <gtest/gtest.h>

#include "control/duration.h"

namespace ctl {
namespace {

// The durations of --since and --older-than; what is not one is refused, never read as zero.
TEST(HistoryCmdTest, Durations) {
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"90d", 90 * 86400},
      {"1h30m", 5400},
      {"45s", 45},
      {"2w", 14 * 86400},
      {"0s", 0},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"d", std::nullopt},
      {"5x", std::nullopt},
      {"-5d", std::nullopt},
      {"1h30", std::nullopt},
      {"99999999999999999d", std::nullopt},
      {"36600d1d", std::nullopt},  // beyond a hundred years
  };
  for (const auto& c : cases) EXPECT_EQ(control::parseDuration(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace ctl

#include <ctime>

#include "ctl/history_cmd_report.h"

namespace ctl {
namespace {

control::HistoryEntry entry(std::string id, std::vector<std::string> argv, std::int64_t exit) {
  control::HistoryEntry e;
  e.id = std::move(id);
  e.agent = "pc-maria";
  e.host = "BUERO-7";
  e.user = "maria";
  e.session = "5e55";
  e.run = "r1";
  e.sentMs = 1'700'000'000'000;
  e.argv = std::move(argv);
  e.done = true;
  e.exit = exit;
  e.keyFingerprint = "ab12";
  return e;
}

// Output from outside in every format: nothing of it acts as markup, ends a block or a cell,
// moves the cursor or starts a formula; what does not fit the stated size is cut, and said so.
TEST(HistoryReportTest, HostileOutputIsRenderedInEveryFormat) {
  const std::string hostile =
      "```\n| a | b |\n\x1b[2J\x1b]0;owned\x07\r# Titel\n<script>x</script>\n=cmd|' /C calc'!A0\n";
  Report r;
  r.title = "Session 5e55";
  r.withOutput = true;
  r.items.push_back({entry("c0ffee0000000001", {"sh", "-c", "echo `id` | tee x"}, 0),
                     {{0, "stdout", hostile}, {1, "stderr", "fehler\x1b[31m\n"}}});
  r.items.push_back(
      {entry("beef000000000002", {"=SUM(1)"}, 1), {{0, "stdout", std::string(500, 'y')}}});
  r.maxOutput = 200;
  const struct {
    ReportFormat format;
    std::vector<std::string> want, never;
  } cases[] = {
      {ReportFormat::kMarkdown,
       {"| Agent | pc-maria |", "| PC | BUERO-7 |", "| User | maria |", "c0ff",
        // The command as code, its backticks inside a longer delimiter, its pipe escaped.
        "| `` sh -c \"echo `id` \\| tee x\" `` | 0 |", "| 1 |",
        // The output in a fence longer than the backticks in it; escapes made visible.
        "````text\n```\n| a | b |\n^[[2J^[]0;owned^G^M# Titel\n", "Standard error:",
        "fehler^[[31m", "<script>x</script>\n=cmd|' /C calc'!A0\n````\n", "Cut: the first 200 of 500 bytes are shown."},
       {"\x1b", "\x07", "\r"}},
      {ReportFormat::kJson,
       {"\"agent\":\"pc-maria\"", "\"host\":\"BUERO-7\"", "\"tag\":\"c0ff\"", "\"exit\":0",
        "\"exit\":1", "\\u001b[2J", "\\u000d# Titel", "\"argv\":[\"=SUM(1)\"]", "\"outputBytes\":500,\"outputCut\":true",
        "\"argv\":[\"sh\",\"-c\",\"echo `id` | tee x\"]"},
       {"\x1b", "\x07", "\r"}},
      {ReportFormat::kCsv,
       {"time,agent,host,user,session,run,id,outcome,ms,command,output\r\n",
        "\"pc-maria\",\"BUERO-7\",\"maria\"", "\"sh -c \"\"echo `id` | tee x\"\"\"",
        "\"'=SUM(1)\"", "^[[2J^[]0;owned^G^M# Titel", "[cut: the first 200 of 500 bytes]"},
       {"\x1b", "\x07", "\"=SUM"}},
  };
  for (const auto& c : cases) {
    const std::string out = writeReport(r, c.format);
    for (const std::string& w : c.want) {
      EXPECT_NE(out.find(w), std::string::npos) << static_cast<int>(c.format) << ": " << w << "\n"
                                                << out;
    }
    for (const std::string& n : c.never) {
      EXPECT_EQ(out.find(n), std::string::npos) << static_cast<int>(c.format) << ": "
                                                 << testing::PrintToString(n) << "\n"
                                                 << out;
    }
  }
}

// Stops, inputs and file pieces are shown as what they are, in the list's text and in every
// format of the export; a typed input's text from the record is rendered like output.
TEST(HistoryReportTest, LiveActionsAreShownAsWhatTheyAre) {
  control::HistoryEntry stop = entry("5707000000000001", {}, 0);
  stop.action = "stop";
  stop.target = "c0ffee0000000001";
  stop.keyFingerprint = "ab12cd34ef56ab12cd34ef56";
  control::HistoryEntry typed = entry("1e1e000000000002", {}, 0);
  typed.action = "input";
  typed.target = "c0ffee0000000001";
  typed.input = "rm -rf /\x1b[2J\r| x |\n";
  typed.bytes = static_cast<std::int64_t>(typed.input.size());
  control::HistoryEntry closed = entry("1e1e000000000003", {}, 0);
  closed.action = "input";
  closed.target = "c0ffee0000000001";
  closed.eof = true;
  control::HistoryEntry get = entry("9e70000000000004", {}, 0);
  get.action = "get";
  get.path = "/var/log/a b.log";
  get.pieceAt = 1048576;
  get.bytes = 300;
  get.size = 1048876;
  get.sha256 = std::string(64, 'a');
  control::HistoryEntry put = entry("9070000000000005", {}, 0);
  put.action = "put";
  put.path = "/tmp/fix.bin";
  put.pieceAt = 786432;
  put.bytes = 1000;
  put.size = 787432;
  put.sha256 = std::string(64, 'b');
  control::HistoryEntry fed = entry("fed0000000000006", {"sha256sum"}, 0);
  fed.bytes = 716800;
  const struct {
    const control::HistoryEntry* e;
    std::string text;
  } texts[] = {
      {&stop, "stop c0ffee0000000001 by key ab12cd34ef56ab12"},
      {&typed, "input to c0ffee0000000001: \"rm -rf /\\x1b[2J\\r| x |\\n\""},
      {&closed, "end of input to c0ffee0000000001"},
      {&get, "get \"/var/log/a b.log\", 300 bytes at 1048576 of 1048876, sha256 " +
                 std::string(64, 'a')},
      {&put, "put /tmp/fix.bin, 1000 bytes at 786432, whole file of 787432, sha256 " +
                 std::string(64, 'b')},
      {&fed, "sha256sum < 716800 bytes of input"},
  };
  for (const auto& t : texts) EXPECT_EQ(commandText(*t.e), t.text);

  Report r;
  r.title = "Session 5e55";
  for (const auto& t : texts) r.items.push_back({*t.e, {}});
  const struct {
    ReportFormat format;
    std::vector<std::string> want;
  } cases[] = {
      {ReportFormat::kMarkdown,
       {"| ` stop c0ffee0000000001 by key ab12cd34ef56ab12 ` |",
        "| ` input to c0ffee0000000001: \"rm -rf /\\x1b[2J\\r\\| x \\|\\n\" ` |",
        "| ` put /tmp/fix.bin, 1000 bytes at 786432, whole file of 787432, sha256 bbbb"}},
      {ReportFormat::kJson,
       {"\"action\":\"stop\",\"target\":\"c0ffee0000000001\",\"bytes\":0",
        "\"action\":\"input\",\"target\":\"c0ffee0000000001\",\"bytes\":19,\"input\":\"rm -rf "
        "/\\u001b[2J\\u000d| x |\\u000a\"",
        "\"eof\":true",
        "\"action\":\"get\",\"path\":\"/var/log/a b.log\",\"offset\":1048576,\"bytes\":300,"
        "\"size\":1048876,\"sha256\":\"aaaa",
        "\"argv\":[\"sha256sum\"],", "\"bytes\":716800}"}},
      {ReportFormat::kCsv,
       {"\"stop c0ffee0000000001 by key ab12cd34ef56ab12\"",
        "\"get \"\"/var/log/a b.log\"\", 300 bytes at 1048576 of 1048876, sha256 aaaa"}},
  };
  for (const auto& c : cases) {
    const std::string out = writeReport(r, c.format);
    for (const std::string& w : c.want) {
      EXPECT_NE(out.find(w), std::string::npos) << static_cast<int>(c.format) << ": " << w << "\n"
                                                << out;
    }
    // CSV ends its rows with CR LF; nothing else may carry a control.
    std::string text = out;
    if (c.format == ReportFormat::kCsv) {
      for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 2);
    }
    for (const char* n : {"\x1b", "\r"}) {
      EXPECT_EQ(text.find(n), std::string::npos) << static_cast<int>(c.format) << "\n" << out;
    }
  }
}

// The list as JSON: the agents of one run are one item, in the order of its first command.
TEST(HistoryReportTest, ListJsonGroupsARunsAgents) {
  std::vector<control::HistoryEntry> es = {entry("a1", {"uptime"}, 0), entry("b1", {"df"}, 0),
                                           entry("a2", {"uptime"}, 3), entry("c1", {"id"}, 0)};
  es[1].run = "r2";
  es[2].agent = "pc-2";
  es[3].run.clear();  // recorded before runs were kept
  const std::string out = listJson(es);
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("{\"run\":\"r1\",\"sent\""), 1u) << out;
  const std::size_t r1 = out.find("{\"run\":\"r1\""), r2 = out.find("{\"run\":\"r2\"");
  ASSERT_NE(r1, std::string::npos);
  ASSERT_NE(r2, std::string::npos);
  const std::string first = out.substr(r1, r2 - r1);
  EXPECT_NE(first.find("\"id\":\"a1\""), std::string::npos) << out;
  EXPECT_NE(first.find("\"id\":\"a2\""), std::string::npos) << out;
  EXPECT_NE(first.find("\"agent\":\"pc-2\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"run\":\"\""), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;  // three items
}

// prune's ages: whole days or more; minutes, hours and a bare number are refused with the why.
TEST(HistoryPruneTest, AgesInWholeDaysOrMore) {
  const struct {
    const char* text;
    std::optional<std::int64_t> days;
    const char* why;
  } cases[] = {
      {"90d", 90, ""},
      {"2w", 14, ""},
      {"1y", 365, ""},
      {"1y2w3d", 365 + 14 + 3, ""},
      {"0d", 0, ""},
      {"6m", std::nullopt, "m would be minutes"},
      {"1y6m", std::nullopt, "for six months say 180d"},
      {"12h", std::nullopt, "not in seconds or hours"},
      {"90", std::nullopt, "such as 90d"},
      {"", std::nullopt, "such as 90d"},
      {"d", std::nullopt, "such as 90d"},
      {"-5d", std::nullopt, "such as 90d"},
      {"5x", std::nullopt, "such as 90d"},
      {"101y", std::nullopt, "beyond a hundred years"},
      {"9999999999999d", std::nullopt, "such as 90d"},
  };
  for (const auto& c : cases) {
    std::string why;
    const std::optional<std::int64_t> got = parsePruneAge(c.text, why);
    EXPECT_EQ(got, c.days ? std::optional<std::int64_t>(*c.days * 86400) : std::nullopt) << c.text;
    if (!c.days) {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
  }
}

// Deleting needs --yes or a yes typed on a terminal; anything else keeps the history.
TEST(HistoryPruneTest, DeletesOnlyWhenConfirmed) {
  const struct {
    bool yes, terminal;
    std::optional<std::string> answer;
    PruneDecision want;
    bool asked;
  } cases[] = {
      {true, false, std::nullopt, PruneDecision::kDelete, false},
      {true, true, std::nullopt, PruneDecision::kDelete, false},
      {false, false, "y", PruneDecision::kNeedsYes, false},
      {false, true, "y", PruneDecision::kDelete, true},
      {false, true, " Ja ", PruneDecision::kDelete, true},
      {false, true, "yes", PruneDecision::kDelete, true},
      {false, true, "", PruneDecision::kKeep, true},
      {false, true, "n", PruneDecision::kKeep, true},
      {false, true, "yess", PruneDecision::kKeep, true},
      {false, true, std::nullopt, PruneDecision::kKeep, true},  // end of input
  };
  for (const auto& c : cases) {
    bool asked = false;
    const PruneDecision got = decidePrune(c.yes, c.terminal, [&] {
      asked = true;
      return c.answer;
    });
    EXPECT_EQ(got, c.want) << c.yes << c.terminal << c.answer.value_or("EOF");
    EXPECT_EQ(asked, c.asked) << c.yes << c.terminal << c.answer.value_or("EOF");
  }
}

// --since and --until: a duration ago or a local date and time; what is no time is refused.
TEST(HistoryCmdTest, PointsInTime) {
  const std::int64_t now = 1'700'000'000'000;
  std::tm tm{};
  tm.tm_year = 2027 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  const std::int64_t at1430 = static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2h", now - 7'200'000},
      {"2027-01-05T14:30", at1430},
      {"2027-01-05 14:30", at1430},
      {"2027-01-05T14:30:15", at1430 + 15'000},
      {"2027-01-05", at1430 - (14 * 60 + 30) * 60'000},
      {"2027-02-30", std::nullopt},
      {"2027-01-05T25:00", std::nullopt},
      {"2027-01-05T14", std::nullopt},
      {"2027-1-5", std::nullopt},
      {"2027-01-05x", std::nullopt},
      {"gestern", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWhen(c.text, now), c.ms) << c.text;
}

}  // namespace
}  // namespace ctl
