// The console echo of one command's output: chunks from both streams are cut into lines, and
// each line is rendered safely and shown behind the command's tag in one console write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/console.h"

namespace tova {

class echo {
 public:
  // Takes the rendered lines of one chunk, all complete, as one piece.
  using Sink = std::function<void(std::string lines)>;

  // Without a sink each line is one console write of its own; with one, all lines that one chunk
  // completes go to the sink together (the same bytes), to be shown in one console write.
  // longest: the most output bytes the echo can get (the output cap), 0 when unknown.
  explicit echo(std::string tag, Sink sink = nullptr, std::size_t longest = 0)
      : tag_(std::move(tag)), sink_(std::move(sink)), longest_(longest) {}
  echo(const echo&) = delete;
  echo& operator=(const echo&) = delete;

  // Shows every line that the chunk completes and keeps the rest; a carriage return right
  // before a line feed is dropped.
  void write(std::string_view chunk);
  // Shows what no line feed ended, unchanged.
  void flush();

 private:
  // Room of block_ kept from one chunk's lines to the next.
  static constexpr std::size_t kKeptRoom = 64 * 1024;

  // Appends the tag in front of a console line to out.
  void begin(std::string& out) const;
  // Renders one console line complete in this chunk into block_ and, without a sink, writes
  // it; a carriage return at its end is dropped. mu_ is held.
  void line(std::string_view bytes);
  // Renders bytes of the unfinished line into open_, as far as later bytes cannot change them;
  // the rest waits in held_. mu_ is held.
  void extend(std::string_view bytes);
  // Writes block_ as one console write and empties it; mu_ is held.
  void show();
  // Hands what block_ holds to the sink; mu_ is held.
  void hand();

  std::mutex mu_;  // guards open_, held_ and block_, and orders this echo's console lines
  const std::string tag_;
  const Sink sink_;
  const std::size_t longest_;
  // The unfinished line, rendered behind its tag as far as it can be (empty while there is
  // none), and its bytes not yet rendered: an unfinished character or a carriage return.
  std::string open_;
  std::string held_;
  std::string block_;  // the rendered lines of the chunk being cut
};

// An echo whose tag is the given text, unchanged.
std::unique_ptr<echo> newEcho(std::string tag);

// The agent's console writer: every piece handed to it is written to the next sink in the
// order it came, by a thread of its own, so that no caller waits for the console. A console
// window can hold a write for as long as the person likes (a selection made with QuickEdit
// stops every write until Esc), and the operator must not wait for that:
// - a step (after) runs once everything handed over before it is written, or as soon as one
//   write has not returned within the stall time, without waiting for it any longer;
// - echo lines wait in a bounded queue; what does not fit is dropped, and one line in its
//   place says how many lines of that command were left out. Other pieces (log lines, screens)
//   are never dropped.
class ConsoleQueue final : public base::ConsoleSink {
 public:
  struct Limits {
    std::chrono::milliseconds stall{2000};
    std::size_t echoBytes = 16u << 20;  // echo text waiting, at most
  };

  ConsoleQueue(base::ConsoleSink& next, Limits limits);
  // Finishes; when a write hangs, waits until it has returned.
  ~ConsoleQueue() override;
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  // A piece that is always written.
  void write(std::string_view bytes) override;
  // Complete echo lines of the command with this tag; dropped when the queue is full.
  void echoLines(std::string_view tag, std::string lines);
  // Runs fn on a thread of the queue (see above); at once on the caller's after finish().
  void after(std::function<void()> fn);
  // The same, but fn runs at once on the calling thread when nothing handed over before it is
  // still waiting or being written.
  void afterOrNow(std::function<void()> fn);
  // Waits until everything handed over so far is written, however long the console holds a
  // write (at once after finish()).
  void drain();
  // Writes what waits and ends the threads. When a write hangs for the stall time, the steps
  // still waiting run at once, the lines still waiting are dropped, and false is returned: the
  // writing thread cannot be joined then. Later pieces go to the next sink on the caller's thread,
  // or, after a write that hangs, nowhere.
  bool finish();

 private:
  struct Item {
    std::string text;
    std::function<void()> step;
    std::string tag;          // of echo lines, or of the lines a note stands for
    std::size_t skipped = 0;  // a note that stands for this many dropped lines
    bool echo = false;
  };
  void writeLoop();
  void watchLoop();
  bool stalled(std::chrono::steady_clock::time_point now) const;  // mu_ held
  std::vector<std::function<void()>> takeSteps();                  // mu_ held

  base::ConsoleSink& next_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable work_;     // for the writer: items or the end
  std::condition_variable watch_;    // for the watcher: a write begun or ended, a step, the end
  std::condition_variable written_;  // for finish: the writer ended or a write began
  std::deque<Item> items_;
  std::size_t echoBytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> writingSince_;
  bool inStep_ = false;      // the writer runs a step
  bool stopping_ = false;    // finish() called: the writer ends once the queue is empty
  bool writerDone_ = false;
  bool finished_ = false;    // finish() done: pieces go to next_ directly (or nowhere if hung_)
  bool hung_ = false;        // finish() found a write hanging
  std::thread writer_;
  std::thread watcher_;
};

// Runs fn on the console writer's thread once everything handed to the console before it is
// written, or without waiting further once a console write has not returned for 2 s. fn must
// not wait for the console thread.
void onConsoleThread(std::function<void()> fn);

// Runs fn once everything handed to the console before it is written, as onConsoleThread does,
// but at once on the calling thread when that is so already: a command whose lines are all out
// does not wait for the console thread to wake up. fn must not wait for the console thread.
void whenConsoleWritten(std::function<void()> fn);

// Starts the console writer now. The end of the program ends threads in the reverse order of
// their start, so a thread started after this one, such as the loop of the commands, which hands
// work to the console writer, is joined before the console writer goes.
void startConsoleThread();

// From now on every console write goes through the console writer, in front of the sink that
// is installed now. The limits take effect only when the writer is made here.
void queueConsole(ConsoleQueue::Limits limits = {});

// Waits until every console line handed over so far is written. Called before reading the
// console's input: a read echoes what is typed at the place where the cursor was when it began.
void consoleWritten();

// Ends the console writer (ConsoleQueue::finish); true when nothing of it is left running, and
// also when it was never started. false: a console write hangs, and the program must end at once
// without running static destructors.
bool finishConsole();

// The console sink of the echo of the command with this tag: its lines go to the console writer.
echo::Sink queuedConsole(std::string tag);

}  // namespace tova
