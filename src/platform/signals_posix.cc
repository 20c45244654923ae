// The session signals are taken by one thread with sigwait, which needs them blocked in every
// thread. They are blocked when watching starts, in the thread that starts it, and not earlier:
// until then an interrupt must end the process by default. Threads inherit the blocked set from
// the thread that creates them, so watchSignals must run before the agent starts any other
// thread; the agent starts none before it watches. Once the watcher is dropped the signals stay
// blocked, so later ones no longer end the process while it shuts down.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/signals.h"

namespace platform {
namespace {

sigset_t sessionSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

Signal fromNumber(int sig) {
  switch (sig) {
    case SIGINT:
      return Signal::kInterrupt;
    case SIGTERM:
      return Signal::kTerminate;
    default:
      return Signal::kHangup;
  }
}

class PosixSignalWatcher final : public SignalWatcher {
 public:
  explicit PosixSignalWatcher(std::function<void(Signal)> onSignal)
      : onSignal_(std::move(onSignal)) {}

  void start() { thread_ = std::thread([this] { run(); }); }

  ~PosixSignalWatcher() override {
    if (!thread_.joinable()) return;
    stop_.store(true);
    // Wakes the thread's sigwait; with stop_ set the signal is taken as the request to end.
    ::pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
  }

  PosixSignalWatcher(const PosixSignalWatcher&) = delete;
  PosixSignalWatcher& operator=(const PosixSignalWatcher&) = delete;

 private:
  void run() {
    const sigset_t set = sessionSignals();
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0 || stop_.load()) return;
      onSignal_(fromNumber(sig));
    }
  }

  std::function<void(Signal)> onSignal_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

void prepareSignals() {
  // A parent may have left the signals blocked; their default action must apply until watching.
  const sigset_t set = sessionSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::unique_ptr<SignalWatcher> watchSignals(std::function<void(Signal)> onSignal) {
  const sigset_t set = sessionSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto watcher = std::make_unique<PosixSignalWatcher>(std::move(onSignal));
  try {
    watcher->start();
  } catch (const std::system_error&) {
    // Without a thread to take them, the signals keep their default action: they end the agent.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  return watcher;
}

}  // namespace platform
