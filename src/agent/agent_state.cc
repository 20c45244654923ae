#include "agent/agent_state.h"

#include <limits>
#include <utility>

#include "base/console.h"

namespace tova {
namespace {

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

agent::agent(config c, std::string p, std::string w, UnixClock clock)
    : cfg(std::move(c)),
      pub(std::move(p)),
      whoami(std::move(w)),
      session(base::Context::root()),
      clock_(std::move(clock)) {}

std::shared_ptr<agent> agent::newAgent(config cfg, std::string pub, std::string whoami,
                                       UnixClock clock) {
  return std::shared_ptr<agent>(
      new agent(std::move(cfg), std::move(pub), std::move(whoami), std::move(clock)));
}

bool agent::begin() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++running_;
  jobs_.add(1);
  return true;
}

void agent::end() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  jobs_.done();
}

std::int64_t agent::shutdown(std::chrono::milliseconds grace) {
  std::int64_t n = 0;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    n = running_;
  }
  stop();
  // A timed wait on the counter itself: it returns when the last command has ended or when the
  // grace period is over, and leaves no waiter behind that could outlive the agent.
  if (!jobs_.waitFor(grace)) {
    base::logln("WARNUNG: nicht alle Befehle haben sich rechtzeitig beendet");
  }
  return n;
}

bool agent::alreadySeen(const std::string& key, std::int64_t ttl) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [now](const auto& entry) { return entry.second < now; });
  if (seen_.contains(key)) return true;
  seen_.emplace(key, saturatingAdd(now, ttl));
  return false;
}

}  // namespace tova
