#include "agent/echo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/console_recorder.h"
#include "base/render.h"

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

// However the output is cut into chunks, the console shows the same lines as for the whole
// output at once: a character, a carriage return and line feed, or an invalid sequence may be
// cut anywhere, and a long line comes in many chunks.
TEST(Echo, ChunksCutAnywhereShowTheSameLines) {
  const std::vector<std::string> outputs = {
      "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 ende\r\nzwei\r\r\ndrei",
      "\xE2\x82x \xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF \xFF\r\x1b[1m\x7f\t\u200b\n\r",
      std::string(5000, 'x') + "\xE2\x82\xAC" + std::string(3000, 'y') + "\r",
      "\r\n\n\xE2\r\n\xE2\x82",
  };
  // The lines as the whole output shows them.
  const auto whole = [](const std::string& out) {
    std::string shown;
    std::size_t start = 0;
    for (std::size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
      std::string_view l(out.data() + start, nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      shown += echoLine("t", base::zeigeZeile(l));
      start = nl + 1;
    }
    if (start < out.size()) shown += echoLine("t", base::zeigeZeile(out.substr(start)));
    return shown;
  };
  std::mt19937 rng(7);
  for (const std::string& out : outputs) {
    const std::string want = whole(out);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::string> chunks;
      for (std::size_t at = 0; at < out.size();) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(
            1, round % 2 == 0 ? 4 : 2000)(rng);
        chunks.push_back(out.substr(at, n));
        at += n;
      }
      std::string batched;
      echo e("t", [&](std::string lines) { batched += lines; });
      Recorder rec;
      auto single = newEcho("t");
      for (const std::string& c : chunks) {
        e.write(c);
        single->write(c);
      }
      e.flush();
      single->flush();
      ASSERT_EQ(batched, want) << "round " << round;
      ASSERT_EQ(rec.text(), want) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tova

namespace tova {
namespace {

using namespace std::chrono_literals;

// A console whose writes of pieces holding "HALT" hang until it is opened, as a console window
// does while the person has text selected in it.
class HaltingConsole final : public base::ConsoleSink {
 public:
  void write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    if (bytes.find("HALT") != std::string_view::npos) cv_.wait(lock, [&] { return open_; });
    writes_.emplace_back(bytes);
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> writes_;
};

constexpr ConsoleQueue::Limits kQuick{.stall = 200ms, .echoBytes = 1u << 20};

TEST(ConsoleQueue, StepsRunAfterWhatCameBefore) {
  HaltingConsole con;
  ConsoleQueue q(con, kQuick);
  std::promise<std::vector<std::string>> seen;
  q.write("log\n");
  q.echoLines("ab12", "          ab12 \u2502 x\n");
  q.after([&] { seen.set_value(con.writes()); });
  q.write("after\n");
  EXPECT_EQ(seen.get_future().get(),
            (std::vector<std::string>{"log\n", "          ab12 \u2502 x\n"}));
  EXPECT_TRUE(q.finish());
  EXPECT_EQ(con.writes().back(), "after\n");
}

// A step that finds the console idle runs at once on the caller's thread (a command's end does
// not wait for the writer to wake); one behind lines still waiting runs after them, as after().
TEST(ConsoleQueue, StepOnAnIdleConsoleRunsAtOnceElseAfterTheLines) {
  HaltingConsole con;
  ConsoleQueue q(con, kQuick);
  std::thread::id ranOn;
  q.afterOrNow([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  q.write("log\n");
  q.echoLines("ab12", "          ab12 \u2502 HALT\n");
  std::promise<std::pair<std::thread::id, std::vector<std::string>>> behind;
  q.afterOrNow([&] { behind.set_value({std::this_thread::get_id(), con.writes()}); });
  auto got = behind.get_future();
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  con.open();
  const auto [thread, seen] = got.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(seen, (std::vector<std::string>{"log\n", "          ab12 \u2502 HALT\n"}));

  // A step still running on the writer counts as waiting too.
  std::promise<void> release;
  std::promise<void> inStep;
  q.after([&] {
    inStep.set_value();
    release.get_future().wait();
  });
  inStep.get_future().wait();
  std::promise<void> ran;
  q.afterOrNow([&] { ran.set_value(); });
  auto later = ran.get_future();
  EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);
  release.set_value();
  later.wait();
  EXPECT_TRUE(q.finish());
}

// A write that hangs holds up no step for longer than the stall time; the lines behind it are
// written in their order once the console takes them again.
TEST(ConsoleQueue, HangingWriteReleasesStepsAndTheEchoCatchesUp) {
  HaltingConsole con;
  ConsoleQueue q(con, kQuick);
  q.write("HALT\n");
  q.echoLines("ab12", "one\n");
  std::promise<void> stepped;
  const auto start = std::chrono::steady_clock::now();
  q.after([&] { stepped.set_value(); });
  q.echoLines("ab12", "two\n");
  ASSERT_EQ(stepped.get_future().wait_for(5s), std::future_status::ready);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_TRUE(con.writes().empty());
  con.open();
  EXPECT_TRUE(q.finish());
  EXPECT_EQ(con.writes(), (std::vector<std::string>{"HALT\n", "one\n", "two\n"}));
}

// Echo lines beyond the bound are dropped while the console hangs, and one line in their place
// says how many; log lines are never dropped; later lines that fit again follow in order.
TEST(ConsoleQueue, EchoBeyondTheBoundIsCountedNotKept) {
  HaltingConsole con;
  ConsoleQueue q(con, {.stall = 200ms, .echoBytes = 8});
  q.write("HALT\n");
  q.echoLines("ab12", "a\nb\n");     // 4 bytes: kept
  q.echoLines("ab12", "c\nd\n");     // 8 in all: kept
  q.echoLines("ab12", "e\nf\ng\n");  // dropped
  q.echoLines("ab12", "h\n");        // dropped, counted with the three before
  q.write("log\n");                  // kept
  q.echoLines("cd34", "i\n");        // dropped: its own note
  con.open();
  EXPECT_TRUE(q.finish());
  EXPECT_EQ(con.writes(),
            (std::vector<std::string>{"HALT\n", "a\nb\n", "c\nd\n",
                                      "          ab12 \u2502 \u2026 4 Zeilen \u00fcbersprungen\n",
                                      "log\n",
                                      "          cd34 \u2502 \u2026 1 Zeile \u00fcbersprungen\n"}));
}

// At the end a hanging write is given up on after the stall time: waiting steps run, and what
// comes later is not written.
TEST(ConsoleQueue, FinishGivesUpOnAHangingWrite) {
  HaltingConsole con;
  ConsoleQueue q(con, kQuick);
  q.write("HALT\n");
  q.write("never\n");
  bool stepped = false;
  q.after([&] { stepped = true; });
  EXPECT_FALSE(q.finish());
  EXPECT_TRUE(stepped);
  q.write("late\n");
  bool late = false;
  q.after([&] { late = true; });
  EXPECT_TRUE(late);
  con.open();  // the queue's end waits for the hanging write to return
}

}  // namespace
}  // namespace tova
