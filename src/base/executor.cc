#include "base/executor.h"

#include <utility>

namespace base {

Pool::Pool(std::size_t threads, StopRule rule) : rule_(rule) {
  const std::size_t n = threads == 0 ? 1 : threads;
  threads_.reserve(n);
  std::lock_guard lock(mu_);  // the threads wait for ids_ to be complete
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] { loop(); });
    ids_.push_back(threads_.back().get_id());
  }
}

Pool::~Pool() {
  stop();
}

bool Pool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void Pool::stop() {
  std::deque<std::function<void()>> dropped;  // destroyed after the lock
  bool join = false;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (rule_ == StopRule::drop) dropped.swap(jobs_);
    // One of ours cannot join itself; the owner's stop or destructor does.
    bool own = false;
    for (const std::thread::id& id : ids_) own = own || id == std::this_thread::get_id();
    if (!own && !joined_) join = joined_ = true;
  }
  cv_.notify_all();
  if (!join) return;
  for (std::thread& t : threads_) t.join();
}

void Pool::loop() {
  { std::lock_guard lock(mu_); }  // ids_ is complete
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to drain
      if (stopping_ && rule_ == StopRule::drop) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace base
