// The console echo of one command's output: chunks from both streams are cut into lines, and
// each line is rendered safely and shown behind the command's tag in one console write.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// Runs fn on the console thread, after everything handed to it before, so a slow console holds
// up that thread and nothing else. fn must not wait for the console thread.
void onConsoleThread(std::function<void()> fn);

// Starts the console thread now. The end of the program ends threads in the reverse order of
// their start, so a thread started after this one, such as the loop of the commands, which hands
// work to the console thread, is joined before the console thread goes.
void startConsoleThread();

// The console sink of onConsoleThread: each piece becomes one console write there.
echo::Sink queuedConsole();

}  // namespace tova
