#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

struct Context::Shared {
  std::mutex mu;
  std::condition_variable cv;
  State state = State::kActive;
  bool hasDeadline = false;
  Clock::time_point deadline{};
  std::vector<std::weak_ptr<Shared>> children;
  std::vector<std::function<void()>> onEnd;

  // Ends the context with reason unless it has ended already; ends the children too.
  static void end(const std::shared_ptr<Shared>& s, State reason) {
    std::vector<std::weak_ptr<Shared>> children;
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(s->mu);
      if (s->state != State::kActive) return;
      s->state = reason;
      children.swap(s->children);
      calls.swap(s->onEnd);
    }
    s->cv.notify_all();
    for (auto& fn : calls) fn();
    for (auto& weak : children) {
      if (auto c = weak.lock()) end(c, State::kCancelled);
    }
  }

  // The state, with a passed deadline taken into account (the caller holds no lock).
  static State observe(const std::shared_ptr<Shared>& s) {
    bool expired = false;
    {
      std::lock_guard lock(s->mu);
      if (s->state != State::kActive) return s->state;
      expired = s->hasDeadline && Clock::now() >= s->deadline;
    }
    if (!expired) return State::kActive;
    end(s, State::kDeadline);
    std::lock_guard lock(s->mu);
    return s->state;
  }
};

Context Context::root() { return Context(std::make_shared<Shared>()); }

Context Context::makeChild(bool hasDeadline, Clock::time_point deadline) const {
  auto c = std::make_shared<Shared>();
  State parentState = State::kActive;
  {
    std::lock_guard lock(s_->mu);
    parentState = s_->state;
    if (s_->hasDeadline) {
      deadline = hasDeadline ? std::min(deadline, s_->deadline) : s_->deadline;
      hasDeadline = true;
    }
    c->hasDeadline = hasDeadline;
    c->deadline = deadline;
    if (parentState == State::kActive) {
      std::erase_if(s_->children, [](const std::weak_ptr<Shared>& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  if (parentState != State::kActive) Shared::end(c, State::kCancelled);
  return Context(std::move(c));
}

Context Context::withTimeout(Clock::duration timeout) const {
  return makeChild(true, Clock::now() + timeout);
}

Context Context::child() const { return makeChild(false, {}); }

void Context::cancel() const { Shared::end(s_, State::kCancelled); }

Context::State Context::state() const { return Shared::observe(s_); }

void Context::wait() const {
  for (;;) {
    {
      std::unique_lock lock(s_->mu);
      if (s_->state != State::kActive) return;
      if (!s_->hasDeadline) {
        s_->cv.wait(lock, [&] { return s_->state != State::kActive; });
        return;
      }
      s_->cv.wait_until(lock, s_->deadline, [&] { return s_->state != State::kActive; });
    }
    if (Shared::observe(s_) != State::kActive) return;
  }
}

bool Context::waitFor(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  {
    std::unique_lock lock(s_->mu);
    const auto limit = s_->hasDeadline ? std::min(until, s_->deadline) : until;
    s_->cv.wait_until(lock, limit, [&] { return s_->state != State::kActive; });
  }
  return Shared::observe(s_) != State::kActive;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  if (!s_->hasDeadline) return std::nullopt;
  return s_->deadline;
}

void Context::onEnd(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->state == State::kActive) {
      s_->onEnd.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace base
