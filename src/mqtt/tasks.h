// The threads of a client besides its io thread: a task of its own for each call of onConnect and
// onConnectionLost, the pool that runs received messages' handlers, and the Reaper that joins
// what a client could not join itself. Private to src/mqtt.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mqtt::detail {

// A thread of ours and the flag it sets once its work is over, so that joining it is quick.
struct ThreadEntry {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Moves the entries whose work is over out of entries, to be joined outside the owner's lock.
inline std::vector<ThreadEntry> takeFinished(std::vector<ThreadEntry>& entries) {
  auto split = std::partition(entries.begin(), entries.end(),
                              [](const ThreadEntry& e) { return !e.done->load(); });
  std::vector<ThreadEntry> finished(std::make_move_iterator(split),
                                    std::make_move_iterator(entries.end()));
  entries.erase(split, entries.end());
  return finished;
}

// Owner of threads whose owner could not join them because it was running on them (a client
// destroyed from one of its own handler tasks). Joined when the next one comes, and at exit. It is
// never destroyed: a client may still end on one of its tasks while the program exits, after the
// static objects are gone. It also counts the tasks that still run: the exit waits (a while at
// most) until the last one has let go of its client, so that no client, its TLS context
// included, is torn down on a task while the exit already frees what the client uses. A thread
// handed over once the exit has begun is detached, as nobody is left to join it; its work is over
// by then.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = [] {
      auto* reaper = new Reaper;
      std::atexit([] { instance().joinAtExit(); });
      return reaper;
    }();
    return *r;
  }
  void taskStarted() {
    std::lock_guard lock(mu_);
    ++live_;
  }
  // After the task's work and everything it held is gone (or after n tasks dropped unrun).
  void taskEnded(int n = 1) {
    std::lock_guard lock(mu_);
    live_ -= n;
    if (live_ == 0) idle_.notify_all();
  }
  void adopt(ThreadEntry e) {
    std::vector<ThreadEntry> finished;
    {
      std::lock_guard lock(mu_);
      if (exiting_) {
        e.thread.detach();
        return;
      }
      finished = takeFinished(entries_);
      entries_.push_back(std::move(e));
    }
    for (auto& f : finished) f.thread.join();
  }
  // Joins each of threads; the caller's own thread is adopted instead.
  void joinOrAdopt(std::vector<ThreadEntry>& threads) {
    for (auto& e : threads) {
      if (e.thread.get_id() == std::this_thread::get_id()) {
        adopt(std::move(e));
      } else {
        e.thread.join();
      }
    }
  }

 private:
  void joinAtExit() {
    std::vector<ThreadEntry> all;
    {
      std::unique_lock lock(mu_);
      exiting_ = true;
      idle_.wait_for(lock, std::chrono::seconds(5), [&] { return live_ == 0; });
      all.swap(entries_);
    }
    for (auto& e : all) e.thread.join();
  }
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<ThreadEntry> entries_;
  int live_ = 0;
  bool exiting_ = false;
};

// The client's tasks that are not message handlers (on-connect, connection lost): one thread
// each, joined when finished (lazily, at the next spawn) or at the end. A task that ends the
// client itself is handed to the Reaper.
class Tasks {
 public:
  ~Tasks() { joinAll(); }
  bool spawn(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<ThreadEntry> finished;
    Reaper::instance().taskStarted();
    try {
      std::thread t([fn = std::move(fn), done]() mutable {
        fn();
        fn =
            nullptr;  // what the task held, its client perhaps, goes before the task counts as over
        done->store(true);
        Reaper::instance().taskEnded();
      });
      std::lock_guard lock(mu_);
      finished = takeFinished(entries_);
      entries_.push_back({std::move(t), done});
    } catch (const std::system_error&) {
      Reaper::instance().taskEnded();
      return false;
    }
    for (auto& e : finished) e.thread.join();
    return true;
  }
  void joinAll() {
    std::vector<ThreadEntry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    Reaper::instance().joinOrAdopt(all);
  }

 private:
  std::mutex mu_;
  std::vector<ThreadEntry> entries_;
};

// The threads that run received messages' handlers: at most a fixed number, started when a
// message comes and none is free; a thread left without work for a while ends, so a burst leaves
// no threads behind. Ended threads are joined at the next message or when the pool stops. The
// threads share the pool's state, not the client: the last hold on the client may be dropped by
// a job on one of them, and the client's end then stops the pool from that thread (which is
// handed to the Reaper).
class HandlerPool {
 public:
  explicit HandlerPool(std::size_t limit) : s_(std::make_shared<State>()) {
    s_->limit = std::max<std::size_t>(limit, 1);
  }
  ~HandlerPool() { stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues job for the next free thread. False when no thread could be started to run it.
  bool submit(std::function<void()> job) {
    State& s = *s_;
    std::unique_lock lock(s.mu);
    if (s.stopping) return false;
    s.jobs.push_back(std::move(job));
    Reaper::instance().taskStarted();
    // Threads that ended for want of work have returned from work(): joining them is quick.
    for (auto& e : takeFinished(s.threads)) e.thread.join();
    if (s.jobs.size() > s.idle && s.live < s.limit) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        s.threads.push_back({std::thread([state = s_, done] {
                               work(*state);
                               done->store(true);
                             }),
                             done});
        ++s.live;
      } catch (const std::system_error&) {
        if (s.live == 0) {
          auto dropped = std::move(s.jobs.back());
          s.jobs.pop_back();
          lock.unlock();
          dropped = nullptr;
          Reaper::instance().taskEnded();
          return false;
        }
      }
    }
    lock.unlock();
    s.cv.notify_one();
    return true;
  }

  // Drops the jobs not yet begun, lets each thread finish the one it runs and joins it; the
  // caller's own thread goes to the Reaper.
  void stop() {
    auto s = s_;
    std::vector<ThreadEntry> threads;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(s->mu);
      s->stopping = true;
      threads.swap(s->threads);
      dropped.swap(s->jobs);
    }
    s->cv.notify_all();
    const auto unrun = static_cast<int>(dropped.size());
    dropped.clear();
    if (unrun > 0) Reaper::instance().taskEnded(unrun);
    Reaper::instance().joinOrAdopt(threads);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::vector<ThreadEntry> threads;
    std::size_t idle = 0;  // threads waiting for a job
    std::size_t live = 0;  // threads in work(), not about to end
    std::size_t limit = 1;
    bool stopping = false;
  };

  static void work(State& s) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(s.mu);
        ++s.idle;
        const bool woken =
            s.cv.wait_for(lock, kIdleEnd, [&] { return s.stopping || !s.jobs.empty(); });
        --s.idle;
        if (s.stopping) return;
        if (!woken) {
          --s.live;
          return;
        }
        job = std::move(s.jobs.front());
        s.jobs.pop_front();
      }
      job();
      // Its captures go now, outside the lock: they may hold the last reference to the client.
      job = nullptr;
      Reaper::instance().taskEnded();
    }
  }

  // How long a thread waits for work before it ends.
  static constexpr std::chrono::milliseconds kIdleEnd{250};

  std::shared_ptr<State> s_;
};

}  // namespace mqtt::detail
