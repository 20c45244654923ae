#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// A job under way finishes whatever the rule; the jobs behind it run (drain) or not (drop), and
// nothing is taken after stop.
TEST(Executor, StopRules) {
  for (StopRule rule : {StopRule::drain, StopRule::drop}) {
    SCOPED_TRACE(rule == StopRule::drain ? "drain" : "drop");
    std::mutex mu;
    std::vector<int> ran;
    std::atomic<bool> started{false};
    SerialExecutor ex(rule);
    ex.post([&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mu);
      ran.push_back(0);
    });
    for (int i = 1; i <= 3; ++i) {
      ex.post([&, i] {
        std::lock_guard lock(mu);
        ran.push_back(i);
      });
    }
    while (!started) std::this_thread::yield();
    ex.stop();
    EXPECT_FALSE(ex.post([] {}));
    EXPECT_EQ(ran,
              rule == StopRule::drain ? (std::vector<int>{0, 1, 2, 3}) : (std::vector<int>{0}));
  }
}

// A pool runs its jobs at once on its threads, no more; a job may stop its own pool.
TEST(Executor, PoolThreadsAndStopFromAJob) {
  Pool pool(3, StopRule::drain);
  std::atomic<int> running{0}, most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 9; ++i) {
    pool.post([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  }
  pool.stop();
  EXPECT_EQ(done, 9);
  EXPECT_EQ(most, 3);

  auto own = std::make_unique<SerialExecutor>(StopRule::drop);
  std::atomic<bool> stoppedByJob{false}, after{false};
  own->post([&, p = own.get()] {
    p->stop();
    stoppedByJob = true;
  });
  own->post([&] { after = true; });
  while (!stoppedByJob) std::this_thread::yield();
  own.reset();  // joins
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace base
