#include "agent/echo.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

#include "agent/pump.h"
#include "base/console.h"
#include "base/render.h"
#include "platform/console.h"

namespace tova {

using Clock = std::chrono::steady_clock;

ConsoleQueue::ConsoleQueue(base::ConsoleSink& next, Limits limits)
    : next_(next), limits_(limits) {
  writer_ = platform::consoleWriterThread([this] { writeLoop(); });
  watcher_ = platform::consoleWriterThread([this] { watchLoop(); });
}

ConsoleQueue::~ConsoleQueue() {
  if (finish()) return;
  // A write hangs: its thread can only be joined once it has returned.
  {
    std::unique_lock lock(mu_);
    written_.wait(lock, [&] { return writerDone_; });
  }
  writer_.join();
}

void ConsoleQueue::write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      items_.emplace_back().text = bytes;
      work_.notify_one();
      return;
    }
    if (hung_) return;  // the console takes nothing any more
  }
  next_.write(bytes);
}

void ConsoleQueue::echoLines(std::string_view tag, std::string lines) {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      // The first piece waiting is always kept, however long it is.
      if (echoBytes_ == 0 || echoBytes_ + lines.size() <= limits_.echoBytes) {
        echoBytes_ += lines.size();
        Item& item = items_.emplace_back();
        item.text = std::move(lines);
        item.tag = tag;
        item.echo = true;
        work_.notify_one();
        return;
      }
      const auto n = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
      if (!items_.empty() && items_.back().skipped > 0 && items_.back().tag == tag) {
        items_.back().skipped += n;
      } else {
        Item& note = items_.emplace_back();
        note.tag = tag;
        note.skipped = n;
        work_.notify_one();
      }
      return;
    }
    if (hung_) return;
  }
  next_.write(lines);
}

void ConsoleQueue::after(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      items_.emplace_back().step = std::move(fn);
      work_.notify_one();
      watch_.notify_one();
      return;
    }
  }
  fn();
}

void ConsoleQueue::afterOrNow(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!finished_ && (!items_.empty() || writingSince_ || inStep_)) {
      items_.emplace_back().step = std::move(fn);
      work_.notify_one();
      watch_.notify_one();
      return;
    }
  }
  fn();
}

bool ConsoleQueue::stalled(Clock::time_point now) const {
  return writingSince_ && now - *writingSince_ >= limits_.stall;
}

std::vector<std::function<void()>> ConsoleQueue::takeSteps() {
  std::vector<std::function<void()>> steps;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->step) {
      steps.push_back(std::move(it->step));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  return steps;
}

void ConsoleQueue::writeLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !items_.empty(); });
    if (items_.empty()) break;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.step) {
      inStep_ = true;
      lock.unlock();
      item.step();
      item.step = nullptr;
      lock.lock();
      inStep_ = false;
      continue;
    }
    if (item.echo) echoBytes_ -= item.text.size();
    if (item.skipped > 0) {
      item.text.append(10, ' ');
      item.text += item.tag;
      item.text += " \u2502 \u2026 ";
      item.text += std::to_string(item.skipped);
      item.text += item.skipped == 1 ? " Zeile \u00fcbersprungen\n" : " Zeilen \u00fcbersprungen\n";
    }
    writingSince_ = Clock::now();
    watch_.notify_one();
    written_.notify_all();
    lock.unlock();
    next_.write(item.text);
    lock.lock();
    writingSince_.reset();
    watch_.notify_one();
    written_.notify_all();
    if (finished_) break;  // finish() gave up on this write: what waited is gone
  }
  writerDone_ = true;
  written_.notify_all();
}

void ConsoleQueue::watchLoop() {
  std::unique_lock lock(mu_);
  while (!finished_) {
    const Clock::time_point now = Clock::now();
    if (!writingSince_) {
      watch_.wait(lock);
      continue;
    }
    if (!stalled(now)) {
      watch_.wait_until(lock, *writingSince_ + limits_.stall);
      continue;
    }
    // A write hangs: the steps go now, in their order; the lines wait for the console.
    std::vector<std::function<void()>> steps = takeSteps();
    if (steps.empty()) {
      watch_.wait(lock);
      continue;
    }
    lock.unlock();
    for (auto& step : steps) step();
    steps.clear();
    lock.lock();
  }
}

void ConsoleQueue::drain() {
  std::unique_lock lock(mu_);
  written_.wait(lock, [&] { return finished_ || (items_.empty() && !writingSince_); });
}

bool ConsoleQueue::finish() {
  std::unique_lock lock(mu_);
  if (finished_) return !hung_;
  stopping_ = true;
  work_.notify_one();
  // A write counts as hanging once it has not returned for the stall time, counted at the
  // earliest from now.
  const Clock::time_point begun = Clock::now();
  for (;;) {
    if (writerDone_) break;
    if (writingSince_) {
      const Clock::time_point until = std::max(*writingSince_, begun) + limits_.stall;
      if (Clock::now() >= until) break;
      written_.wait_until(lock, until);
    } else {
      written_.wait(lock);
    }
  }
  std::vector<std::function<void()>> steps;
  if (!writerDone_) {
    hung_ = true;
    steps = takeSteps();
    items_.clear();
    echoBytes_ = 0;
  }
  finished_ = true;
  watch_.notify_one();
  lock.unlock();
  watcher_.join();
  for (auto& step : steps) step();
  if (hung_) return false;
  writer_.join();
  return true;
}

namespace {

// Where the console writer writes: the sink that queueConsole found, or until then whatever
// sink is installed at the time of the write.
class Onward final : public base::ConsoleSink {
 public:
  void write(std::string_view bytes) override {
    if (base::ConsoleSink* to = to_.load()) {
      to->write(bytes);
    } else {
      base::writeConsole(bytes);
    }
  }
  std::atomic<base::ConsoleSink*> to_{nullptr};
};

struct Global {
  explicit Global(ConsoleQueue::Limits limits) : queue(new ConsoleQueue(onward, limits)) {}
  Onward onward;
  // Never destroyed: a writer that hangs in a write at the end still refers to it.
  ConsoleQueue* queue;
};

std::atomic<bool> consoleStarted{false};

Global& global(ConsoleQueue::Limits limits = {}) {
  static Global* const g = [&] {
    consoleStarted = true;
    return new Global(limits);
  }();
  // Finished at the end of the program, in the reverse order of the start.
  static const struct Finisher {
    ~Finisher() { g->queue->finish(); }
  } finisher;
  return *g;
}

}  // namespace

void startConsoleThread() { global(); }

void onConsoleThread(std::function<void()> fn) { global().queue->after(std::move(fn)); }

void whenConsoleWritten(std::function<void()> fn) { global().queue->afterOrNow(std::move(fn)); }

void queueConsole(ConsoleQueue::Limits limits) {
  Global& g = global(limits);
  g.onward.to_ = base::setConsoleSink(g.queue);
}

void consoleWritten() {
  if (consoleStarted.load()) global().queue->drain();
}

bool finishConsole() { return !consoleStarted.load() || global().queue->finish(); }

echo::Sink queuedConsole(std::string tag) {
  return [tag = std::move(tag)](std::string lines) {
    global().queue->echoLines(tag, std::move(lines));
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
