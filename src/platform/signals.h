// The signals that end a session: interrupt, termination and hang-up.
#pragma once

#include <functional>
#include <memory>

namespace platform {

enum class Signal { kInterrupt, kTerminate, kHangup };

// Call first thing in main: the signals keep their default action until watchSignals runs
// (POSIX: unblocks them, as a parent may have left them blocked).
void prepareSignals();

// Delivers each signal to onSignal on a thread of its own until the returned watcher is dropped.
// The callback must not block. Before this is called, an interrupt ends the process as usual;
// from then on none of the three ends it. POSIX: blocks them in the calling thread, and every
// thread started later inherits that, so call it before the agent starts any other thread. Once
// the watcher is dropped they stay blocked: later ones are ignored while the agent shuts down.
class SignalWatcher {
 public:
  virtual ~SignalWatcher() = default;
};
std::unique_ptr<SignalWatcher> watchSignals(std::function<void(Signal)> onSignal);

}  // namespace platform
