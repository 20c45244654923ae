#include "agent/agent_state.h"

#include <limits>
#include <utility>

#include "base/console.h"
#include "base/random.h"
#include "proto/proto.h"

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

const std::string& runSession() {
  static const std::string value = base::randHex(16);
  return value;
}

refusalLimiter::refusalLimiter(std::int64_t perSecond, Clock clock)
    : perSecond_(perSecond), clock_(std::move(clock)) {}

refusalLimiter::Verdict refusalLimiter::refusal() {
  const auto now = clock_();
  Verdict v;
  std::lock_guard lock(mu_);
  if (flood_ && now - last_ >= kFloodWindow) flood_ = false;  // quiet for a window: it is over
  last_ = now;
  if (flood_) {
    // One summary and one line per window while it lasts.
    if (now - secondStart_ >= kFloodWindow) {
      secondStart_ = now;
      v.heldBack = std::exchange(heldBack_, 0);
      v.show = true;
    } else {
      ++heldBack_;
    }
    return v;
  }
  if (!counting_ || now - secondStart_ >= std::chrono::seconds(1)) {
    counting_ = true;
    secondStart_ = now;
    shown_ = 0;
    v.heldBack = std::exchange(heldBack_, 0);
  }
  if (shown_ < perSecond_) {
    ++shown_;
    v.show = true;
  } else {
    // The burst is used up within one second: a flood, whose window starts now.
    flood_ = true;
    secondStart_ = now;
    ++heldBack_;
  }
  return v;
}

std::int64_t refusalLimiter::takeHeldBack() {
  std::lock_guard lock(mu_);
  return std::exchange(heldBack_, 0);
}

void agent::logHeldBack(std::int64_t n) {
  if (n > 0) base::logln("… %d weitere Nachrichten abgelehnt", n);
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
  // Refusals counted in the last second would otherwise never be reported.
  reportHeldBack();
  return n;
}

bool agent::alreadySeen(const std::string& key, std::int64_t ttl) {
  const std::int64_t now = clock_();
  std::lock_guard lock(mu_);
  // Only the expired ones are visited, earliest expiry first.
  while (!expiries_.empty() && expiries_.begin()->first < now) {
    seen_.erase(seen_.find(*expiries_.begin()->second));
    expiries_.erase(expiries_.begin());
  }
  const auto [it, added] = seen_.insert(key);
  if (!added) return true;
  expiries_.emplace(saturatingAdd(now, ttl), &*it);
  return false;
}

}  // namespace tova

namespace tova {

std::vector<std::string> agentCaps() {
  return {std::string(proto::kCapCancel), std::string(proto::kCapStdin),
          std::string(proto::kCapInput), std::string(proto::kCapBinary),
          std::string(proto::kCapFiles)};
}

void agent::enlist(const std::string& id, std::weak_ptr<liveCommand> c) {
  std::lock_guard lock(liveMu_);
  live_[id] = std::move(c);
}

void agent::delist(const std::string& id) {
  std::lock_guard lock(liveMu_);
  live_.erase(id);
}

void agent::starting(const std::string& id) {
  std::lock_guard lock(liveMu_);
  starting_.insert(id);
}

void agent::started(const std::string& id) {
  {
    std::lock_guard lock(liveMu_);
    if (auto it = starting_.find(id); it != starting_.end()) starting_.erase(it);
  }
  liveChanged_.notify_all();
}

std::shared_ptr<liveCommand> agent::findLive(const std::string& idOrTag,
                                             std::chrono::milliseconds wait) {
  std::unique_lock lock(liveMu_);
  const auto named = [&] {
    for (const std::string& id : starting_) {
      if (id == idOrTag || (idOrTag.size() == 4 && id.compare(0, 4, idOrTag) == 0)) return true;
    }
    return false;
  };
  liveChanged_.wait_for(lock, wait, [&] { return !named(); });
  lock.unlock();
  return findLive(idOrTag);
}

std::shared_ptr<liveCommand> agent::findLive(const std::string& idOrTag) {
  std::lock_guard lock(liveMu_);
  if (auto it = live_.find(idOrTag); it != live_.end()) return it->second.lock();
  if (idOrTag.size() != 4) return nullptr;
  std::shared_ptr<liveCommand> found;
  for (const auto& [id, c] : live_) {
    if (id.compare(0, 4, idOrTag) != 0) continue;
    if (found) return nullptr;
    found = c.lock();
  }
  return found;
}

}  // namespace tova
