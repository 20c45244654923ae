// The signals that end a session: interrupt, termination and hang-up.
#pragma once

#include <functional>
#include <memory>

namespace platform {

enum class Signal { kInterrupt, kTerminate, kHangup };

// Call first thing in main, before any thread exists: keeps the signals from ending the process
// by default once watchSignals runs (POSIX: blocks them in every thread).
void prepareSignals();

// Delivers each signal to onSignal on a thread of its own until the returned watcher is dropped.
// The callback must not block. Before this is called, an interrupt ends the process as usual.
class SignalWatcher {
 public:
  virtual ~SignalWatcher() = default;
};
std::unique_ptr<SignalWatcher> watchSignals(std::function<void(Signal)> onSignal);

}  // namespace platform
