#include "agent/echo.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <thread>
#include <utility>

#include "agent/pump.h"
#include "base/console.h"
#include "base/render.h"

namespace tova {
namespace {

// The console thread: one writer with a queue, joined when the program ends.
class ConsoleThread {
 public:
  ConsoleThread() : thread_([this] { serve(); }) {}
  ~ConsoleThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  ConsoleThread(const ConsoleThread&) = delete;
  ConsoleThread& operator=(const ConsoleThread&) = delete;

  void add(std::function<void()> fn) {
    // Signalled under the lock: the end of the program takes the lock before it destroys the
    // condition, so no signal from another thread can still be under way then.
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    cv_.notify_one();
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is there
};

}  // namespace

namespace {
ConsoleThread& consoleThread() {
  static ConsoleThread console;
  return console;
}
}  // namespace

void startConsoleThread() { consoleThread(); }

void onConsoleThread(std::function<void()> fn) { consoleThread().add(std::move(fn)); }

echo::Sink queuedConsole() {
  return [](std::string lines) {
    onConsoleThread([lines = std::move(lines)] { base::writeConsole(lines); });
  };
}

std::unique_ptr<echo> newEcho(std::string tag) {
  return std::make_unique<echo>(std::move(tag));
}

void echo::write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  std::size_t start = 0;
  for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos;
       nl = chunk.find('\n', start)) {
    const std::string_view bytes = chunk.substr(start, nl - start);
    start = nl + 1;
    if (open_.empty()) {
      line(bytes);
      continue;
    }
    // The line begun by earlier chunks: what they left unrendered comes first.
    std::string_view rest = bytes;
    if (!held_.empty()) {
      held_.append(bytes);
      rest = held_;
    }
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    base::zeigeZeile(open_, rest);
    open_ += '\n';
    held_.clear();
    // The first line the chunk completes: nothing is ahead of it in block_.
    block_.swap(open_);
    open_.clear();
    if (!sink_) show();
  }
  if (start < chunk.size()) extend(chunk.substr(start));
  hand();
}

void echo::flush() {
  std::lock_guard lock(mu_);
  if (open_.empty()) return;
  base::zeigeZeile(open_, held_);
  open_ += '\n';
  block_.swap(open_);
  std::string().swap(open_);
  std::string().swap(held_);
  if (!sink_) show();
  hand();
}

void echo::begin(std::string& out) const {
  out.append(10, ' ');
  out += tag_;
  out += " \u2502 ";
}

void echo::line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  begin(block_);
  base::zeigeZeile(block_, bytes);
  block_ += '\n';
  if (!sink_) show();
}

void echo::extend(std::string_view bytes) {
  if (open_.empty()) begin(open_);
  // A line that grows long gets room at once for as long as plain text can make it: one block
  // instead of a series of doublings, whose freed blocks the allocator would keep resident.
  if (const std::size_t room = 10 + tag_.size() + 6 + longest_;
      open_.size() + bytes.size() > kKeptRoom && open_.capacity() < room) {
    open_.reserve(room);
  }
  if (!held_.empty()) {
    held_.append(bytes);
    bytes = held_;
  }
  // Rendered as far as the rest cannot change it: an unfinished character may still be
  // completed, and a carriage return right before the line feed is dropped.
  auto [done, tail] = splitUTF8(bytes);
  if (tail.empty() && !done.empty() && done.back() == '\r') {
    tail = done.substr(done.size() - 1);
    done.remove_suffix(1);
  }
  base::zeigeZeile(open_, done);
  // tail is at most four bytes, possibly of held_ itself.
  std::string kept(tail);
  held_ = std::move(kept);
}

void echo::show() {
  base::writeConsole(block_);
  block_.clear();
}

void echo::hand() {
  if (!sink_ || block_.empty()) return;
  // The room made for this chunk's lines is made again for the next one, up to a bound, so the
  // text itself goes to the sink without a copy.
  std::string next;
  next.reserve(std::min(block_.capacity(), kKeptRoom));
  sink_(std::exchange(block_, std::move(next)));
}

}  // namespace tova
