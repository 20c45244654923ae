// Threads that run jobs, each with an owner that joins them. A serial executor runs its jobs one
// after the other on one thread; a pool runs them on a fixed number of threads. Each is made
// with a stop rule that says what happens to jobs not yet begun when it stops: drain (they still
// run, in order) or drop (they are discarded). A job under way always finishes; stop and the
// destructor wait for it, so a job must not wait for its own executor to stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

enum class StopRule {
  drain,  // jobs posted before stop still run
  drop,   // jobs not yet begun are discarded
};

class Pool {
 public:
  Pool(std::size_t threads, StopRule rule);
  ~Pool();  // stop()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues job; false (and job discarded) once stop has begun.
  bool post(std::function<void()> job);
  // Ends the executor by its stop rule and joins its threads; later calls do nothing. Called
  // from one of its own jobs, it only marks the end (that thread cannot join itself); the
  // destructor, run elsewhere, joins.
  void stop();

 private:
  void loop();

  const StopRule rule_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool joined_ = false;
  std::vector<std::thread::id> ids_;  // of threads_, fixed once made
  std::vector<std::thread> threads_;  // last: they start once the rest is there
};

// One thread: jobs run in the order they were posted.
class SerialExecutor : public Pool {
 public:
  explicit SerialExecutor(StopRule rule) : Pool(1, rule) {}
};

}  // namespace base
