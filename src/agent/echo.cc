#include "agent/echo.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <thread>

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
  // Lines completed by the chunk are cut from the pending bytes followed by the chunk itself;
  // only the unfinished rest is copied into part_.
  std::size_t start = 0;
  std::size_t nl = chunk.find('\n');
  if (nl == std::string_view::npos) {
    part_.append(chunk);
    return;
  }
  if (!part_.empty()) {
    part_.append(chunk.substr(0, nl));
    std::string_view first = part_;
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    line(first);
    part_.clear();
    start = nl + 1;
    nl = chunk.find('\n', start);
  }
  while (nl != std::string_view::npos) {
    std::string_view l = chunk.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = nl + 1;
    nl = chunk.find('\n', start);
  }
  part_.append(chunk.substr(start));
  hand();
}

void echo::flush() {
  std::lock_guard lock(mu_);
  if (part_.empty()) return;
  line(part_);
  std::string().swap(part_);
  hand();
}

void echo::line(std::string_view bytes) {
  if (!sink_) block_.clear();
  block_.append(10, ' ');
  block_ += tag_;
  block_ += " \u2502 ";
  base::zeigeZeile(block_, bytes);
  block_ += '\n';
  if (!sink_) base::writeConsole(block_);
}

void echo::hand() {
  if (!sink_ || block_.empty()) return;
  sink_(block_);
  block_.clear();
}

}  // namespace tova
