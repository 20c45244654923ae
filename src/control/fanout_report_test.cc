#include "control/fanout_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace control {
namespace {

TEST(PrefixedLines, EveryLineGetsTheNameAndAPartialOneWaits) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string fed;       // everything feed returned
    std::string finished;  // what finish returned
  } cases[] = {
      {"whole lines", {"a\nb\n"}, "pc: a\npc: b\n", ""},
      {"a line split over pieces", {"hel", "lo\nwor", "ld\n"}, "pc: hello\npc: world\n", ""},
      {"a partial last line", {"a\nno end"}, "pc: a\n", "pc: no end\n"},
      {"only a partial line", {"x", "y"}, "", "pc: xy\n"},
      {"empty lines stay", {"\n\n"}, "pc: \npc: \n", ""},
      {"nothing", {}, "", ""},
      {"a carriage return is no line end", {"a\rb\n"}, "pc: a\rb\n", ""},
      {"a line above the limit is broken", {"0123456789ab\n"}, "pc: 01234567\npc: 89ab\n", ""},
      {"so is one without line feed", {"0123", "456789"}, "pc: 01234567\n", "pc: 89\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrefixedLines lines("pc: ", 8);
    std::string fed;
    for (const std::string& p : c.pieces) fed += lines.feed(p);
    EXPECT_EQ(fed, c.fed);
    EXPECT_EQ(lines.finish(), c.finished);
    EXPECT_EQ(lines.finish(), "");  // once only
  }
}

AgentOutcome answered(const char* agent, std::int64_t exit, std::uint64_t bytes = 0) {
  AgentOutcome o;
  o.agent = agent;
  o.id = "id";
  o.final = proto::Result{};
  o.final->Done = true;
  o.final->Exit = exit;
  o.final->Ms = 12;
  o.bytes = bytes;
  return o;
}

TEST(Summary, OneRowPerAgentSortedWithNotes) {
  AgentOutcome silent;
  silent.agent = "buero-2";
  silent.id = "id";
  AgentOutcome cut = answered("buero-3", 0, 1048576);
  cut.final->Truncated = true;
  AgentOutcome failed = answered("buero-10", -1);
  failed.final->Err = "exec: \"nope\": executable file not found in $PATH\x1b[2J";
  AgentOutcome late = answered("a-pc", -1);
  late.final->Signal = "timeout";
  AgentOutcome unsent;
  unsent.agent = "z";
  unsent.notSent = "the command could not be published: connection lost";
  const std::string table =
      summaryTable({answered("buero-1", 3, 7), silent, cut, failed, late, unsent});
  EXPECT_EQ(table,
            "AGENT    EXIT  SIGNAL       MS       BYTES     NOTE\n"
            "a-pc     -1    timeout      12       0\n"
            "buero-1  3     -            12       7\n"
            "buero-10 -     -            12       0         "
            "exec: \"nope\": executable file not found in $PATH^[[2J\n"
            "buero-2  -     -            -        0         no answer\n"
            "buero-3  0     -            12       1048576   cut at 1 MiB\n"
            "z        -     -            -        0         "
            "not sent: the command could not be published: connection lost\n");
}

TEST(Summary, ExitCodeOfTheRun) {
  AgentOutcome silent;
  silent.agent = "c";
  AgentOutcome cut = answered("d", 0);
  cut.final->Truncated = true;
  AgentOutcome err = answered("e", -1);
  err.final->Err = "boom";
  const struct {
    const char* name;
    std::vector<AgentOutcome> outcomes;
    int code;
  } cases[] = {
      {"all exited 0", {answered("a", 0), answered("b", 0)}, 0},
      {"output cut, exit 0", {answered("a", 0), cut}, 0},
      {"one exited 3", {answered("a", 0), answered("b", 3)}, 1},
      {"one silent", {answered("a", 0), silent}, 1},
      {"an error", {answered("a", 0), err}, 1},
      {"none answered", {silent, silent}, 125},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fanoutExitCode(c.outcomes), c.code) << c.name;
  }
}

}  // namespace
}  // namespace control
