// Small synchronisation pieces: a wait counter and queues of one that share a notifier, so one
// thread can wait for whichever of several queues is filled first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

class WaitCounter {
 public:
  void add(std::int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  // Notifies under the lock: a waiter that wakes may destroy the counter at once.
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // True when the count reached zero within timeout.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

// Wakes a waiter whenever any queue that shares it receives an entry.
class Notifier {
 public:
  std::uint64_t generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Waits until the generation differs from seen.
  void waitChange(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return generation_ != seen; });
  }
  // Waits until the generation differs from seen or until; true on a change.
  bool waitChangeUntil(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return generation_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

// A queue with room for one entry. put never waits; an entry put while one is pending is dropped.
template <class T>
class QueueOfOne {
 public:
  explicit QueueOfOne(std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>())
      : notifier_(std::move(notifier)) {}

  // False when the entry was dropped.
  bool put(T value) {
    {
      std::lock_guard lock(mu_);
      if (slot_) return false;
      slot_.emplace(std::move(value));
    }
    notifier_->notify();
    return true;
  }

  std::optional<T> take() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  // Waits at most timeout for an entry.
  template <class Rep, class Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::uint64_t seen = notifier_->generation();
      if (auto v = take()) return v;
      if (!notifier_->waitChangeUntil(seen, until)) return take();
    }
  }

  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

 private:
  std::shared_ptr<Notifier> notifier_;
  std::mutex mu_;
  std::optional<T> slot_;
};

}  // namespace base
