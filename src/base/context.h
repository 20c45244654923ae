// Context: a cancellation token. A root ends only when cancelled; a child ends when cancelled,
// when its deadline passes or when its parent ends. It tells why it ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { kActive, kCancelled, kDeadline };

  // A root context without deadline.
  static Context root();

  // A child that ends at most timeout from now, or earlier with this context.
  Context withTimeout(Clock::duration timeout) const;
  // A child without a deadline of its own.
  Context child() const;

  // Ends this context and every child made from it. Does nothing once ended.
  void cancel() const;

  State state() const;
  bool done() const { return state() != State::kActive; }

  // Waits until the context has ended.
  void wait() const;
  // Waits at most timeout; true when the context has ended.
  bool waitFor(Clock::duration timeout) const;

  // The moment the context ends by its deadline (its own or an ancestor's); none without one.
  std::optional<Clock::time_point> deadline() const;
  // Calls fn once, when the context ends, on the thread that ends it; at once when it has ended
  // already. A deadline ends the context when it is observed (state, done, wait): an event loop
  // that needs the call at that moment sets a timer for deadline() and looks at state() then.
  // fn must not block; it is dropped unused when the context goes away first.
  void onEnd(std::function<void()> fn) const;

 private:
  struct Shared;
  explicit Context(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Context makeChild(bool hasDeadline, Clock::time_point deadline) const;
  std::shared_ptr<Shared> s_;
};

}  // namespace base
