// The console echo of one command's output: chunks from both streams are cut into lines, and
// each line is rendered safely and shown behind the command's tag in one console write.
#pragma once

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
  explicit echo(std::string tag, Sink sink = nullptr)
      : tag_(std::move(tag)), sink_(std::move(sink)) {}
  echo(const echo&) = delete;
  echo& operator=(const echo&) = delete;

  // Shows every line that the chunk completes and keeps the rest; a carriage return right
  // before a line feed is dropped.
  void write(std::string_view chunk);
  // Shows what no line feed ended, unchanged.
  void flush();

 private:
  // Renders one console line into block_ and, without a sink, writes it; mu_ is held.
  void line(std::string_view bytes);
  // Hands what block_ holds to the sink; mu_ is held.
  void hand();

  std::mutex mu_;  // guards part_ and block_, and orders this echo's console lines
  const std::string tag_;
  const Sink sink_;
  std::string part_;
  std::string block_;  // kept between chunks, so its room is made once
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
