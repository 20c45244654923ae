// Console control events become the session signals: Ctrl-C and Ctrl-Break the interrupt;
// closing the console window, logging off and shutting down the termination. The system calls
// the handler on a thread of its own and ends the process as soon as the handler returns from a
// termination event, so the handler holds that event until the watcher is dropped: the session
// drops it when its shutdown sequence has run. The system still ends the process after its own
// time limit. Once the watcher is dropped, interrupts are ignored and a termination event is
// held until the process ends by itself or the system ends it.
#include "platform/windows_util.h"  // first: windows.h before the headers that need it

#include <condition_variable>
#include <mutex>

#include "platform/signals.h"

namespace platform {
namespace {

struct HandlerState {
  std::mutex mu;
  std::condition_variable cv;
  const std::function<void(Signal)>* onSignal = nullptr;  // the live watcher's callback
  int inFlight = 0;                                       // callbacks running now
  bool installed = false;
};

HandlerState& state() {
  static HandlerState s;
  return s;
}

BOOL WINAPI consoleHandler(DWORD event) {
  const bool terminate =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!terminate && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  HandlerState& s = state();
  std::unique_lock lock(s.mu);
  if (s.onSignal == nullptr) {
    if (!terminate) return TRUE;
    lock.unlock();
    ::Sleep(INFINITE);
    return TRUE;
  }
  const std::function<void(Signal)>* onSignal = s.onSignal;
  ++s.inFlight;
  lock.unlock();
  (*onSignal)(terminate ? Signal::kTerminate : Signal::kInterrupt);
  lock.lock();
  --s.inFlight;
  s.cv.notify_all();
  if (terminate) s.cv.wait(lock, [&] { return s.onSignal != onSignal; });
  return TRUE;
}

class WindowsSignalWatcher final : public SignalWatcher {
 public:
  explicit WindowsSignalWatcher(std::function<void(Signal)> onSignal)
      : onSignal_(std::move(onSignal)) {}

  ~WindowsSignalWatcher() override {
    HandlerState& s = state();
    std::unique_lock lock(s.mu);
    if (s.onSignal == &onSignal_) s.onSignal = nullptr;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.inFlight == 0; });
  }

  WindowsSignalWatcher(const WindowsSignalWatcher&) = delete;
  WindowsSignalWatcher& operator=(const WindowsSignalWatcher&) = delete;

  void activate() {
    HandlerState& s = state();
    std::lock_guard lock(s.mu);
    s.onSignal = &onSignal_;
    if (!s.installed) s.installed = ::SetConsoleCtrlHandler(consoleHandler, TRUE) != 0;
  }

 private:
  std::function<void(Signal)> onSignal_;
};

}  // namespace

void prepareSignals() {
  // A parent may have started the agent with Ctrl-C ignored; until watching it must end it.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
}

std::unique_ptr<SignalWatcher> watchSignals(std::function<void(Signal)> onSignal) {
  auto watcher = std::make_unique<WindowsSignalWatcher>(std::move(onSignal));
  watcher->activate();
  return watcher;
}

}  // namespace platform
