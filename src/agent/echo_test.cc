#include "agent/echo.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/console_recorder.h"

namespace tova {
namespace {

using Recorder = base::ConsoleRecorder;

std::string echoLine(const std::string& tag, const std::string& rendered) {
  return "          " + tag + " \u2502 " + rendered + "\n";
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // rendered lines, in order, flush included
};

TEST(Echo, Table) {
  const std::vector<Case> cases = {
      {"no output", {}, {}},
      {"two chunks then a lone line feed", {"ab", "cd", "\n"}, {"abcd"}},
      {"several lines in one chunk", {"a\nb\nc"}, {"a", "b", "c"}},
      {"crlf drops one carriage return", {"dir\r\n"}, {"dir"}},
      {"two carriage returns keep one", {"x\r\r\n"}, {"x^M"}},
      {"line feed alone", {"\n"}, {""}},
      {"carriage return line feed alone", {"\r\n"}, {""}},
      {"carriage return split from its line feed", {"ok\r", "\n"}, {"ok"}},
      {"progress display", {"10%\r", "50%\r", "100%\n"}, {"10%^M50%^M100%"}},
      {"rest shown by flush", {"tail"}, {"tail"}},
      {"carriage return at the end shown by flush", {"tail\r"}, {"tail^M"}},
      {"rendered safely", {"\x1b[31mrot\n"}, {"^[[31mrot"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto e = newEcho("abcd");
    for (const auto& chunk : c.chunks) e->write(chunk);
    e->flush();
    std::vector<std::string> want;
    for (const auto& l : c.lines) want.push_back(echoLine("abcd", l));
    EXPECT_EQ(rec.writes(), want) << c.name;
  }
}

TEST(Echo, StreamsShareThePendingLine) {
  Recorder rec;
  auto e = newEcho("x1");
  e->write("from stdout ");  // partial line of standard output
  e->write("and stderr\n");  // continued by standard error
  e->flush();
  EXPECT_EQ(rec.writes(), std::vector<std::string>{echoLine("x1", "from stdout and stderr")});
}

TEST(Echo, FlushTwiceWritesOnce) {
  Recorder rec;
  auto e = newEcho("t");
  e->write("a");
  e->flush();
  e->flush();
  EXPECT_EQ(rec.writes().size(), 1u);
}

TEST(Echo, ConcurrentWritersNeverMixLines) {
  Recorder rec;
  auto e = newEcho("c");
  auto writer = [&](char ch) {
    for (int i = 0; i < 200; ++i) e->write(std::string(10, ch) + "\n");
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  e->flush();
  const auto writes = rec.writes();
  ASSERT_EQ(writes.size(), 400u);
  for (const auto& w : writes) {
    EXPECT_TRUE(w == echoLine("c", std::string(10, 'a')) ||
                w == echoLine("c", std::string(10, 'b')))
        << w;
  }
}

// With a sink, the lines that one chunk completes go out as one piece: the same bytes as one
// write a line, never a part of a line, and nothing for a chunk that completes none.
TEST(Echo, SinkTakesAllLinesOfAChunkAtOnce) {
  const std::vector<std::string> chunks = {"a\nb\r\nc", "d\n\x1b!\n", "no end", " yet", "\n", "z"};
  std::vector<std::string> pieces;
  echo batched("t", [&](std::string lines) { pieces.push_back(std::move(lines)); });
  Recorder rec;
  auto single = newEcho("t");
  for (const auto& c : chunks) {
    batched.write(c);
    single->write(c);
  }
  batched.flush();
  single->flush();
  const std::vector<std::string> want = {echoLine("t", "a") + echoLine("t", "b"),
                                         echoLine("t", "cd") + echoLine("t", "^[!"),
                                         echoLine("t", "no end yet"), echoLine("t", "z")};
  EXPECT_EQ(pieces, want);
  EXPECT_EQ(rec.writes().size(), 6u);  // without a sink: one write a line
  EXPECT_EQ(rec.text(), want[0] + want[1] + want[2] + want[3]);
}

}  // namespace
}  // namespace tova
