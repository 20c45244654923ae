#include "result_log.h"

namespace itest {

void ResultLog::add(const std::string& payload) {
  base::Result<proto::Result> r = proto::ReadResult(payload);
  {
    std::lock_guard lock(mu_);
    Entry& e = byId_[r ? r->ID : std::string("(unlesbar)")];
    e.payloads.push_back(payload);
    if (r && r->Done) {
      if (e.finals.empty()) e.doneAt = std::chrono::steady_clock::now();
      e.finals.push_back(*r);
    } else if (r) {
      e.outputBytes += r->Data.size();
      e.output += r->Data;
      e.chunks.emplace(r->Seq, *r);
    }
  }
  cv_.notify_all();
}

template <class Pred>
bool ResultLog::waitUntil(const std::string& id, Duration timeout, Pred pred) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(byId_[id]); });
}

std::optional<std::vector<std::string>> ResultLog::waitDone(const std::string& id,
                                                            Duration timeout) {
  if (!waitUntil(id, timeout, [](const Entry& e) { return !e.finals.empty(); })) {
    return std::nullopt;
  }
  std::unique_lock lock(mu_);
  for (std::size_t seen = 0; seen != byId_[id].payloads.size();) {
    seen = byId_[id].payloads.size();
    cv_.wait_for(lock, std::chrono::milliseconds(100),
                 [&] { return byId_[id].payloads.size() != seen; });
  }
  return byId_[id].payloads;
}

std::optional<proto::Result> ResultLog::waitFinal(const std::string& id, std::size_t n,
                                                  Duration timeout) {
  if (!waitUntil(id, timeout, [n](const Entry& e) { return e.finals.size() >= n; })) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  return byId_[id].finals[n - 1];
}

bool ResultLog::waitCount(const std::string& id, std::size_t n, Duration timeout) {
  return waitUntil(id, timeout, [n](const Entry& e) { return e.payloads.size() >= n; });
}

bool ResultLog::waitChunks(const std::string& id, std::size_t n, Duration timeout) {
  return waitUntil(id, timeout, [n](const Entry& e) { return e.chunks.size() >= n; });
}

bool ResultLog::waitOutput(const std::string& id, std::size_t n, Duration timeout) {
  return waitUntil(id, timeout, [n](const Entry& e) { return e.outputBytes >= n; });
}

std::vector<std::string> ResultLog::of(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = byId_.find(id);
  return it == byId_.end() ? std::vector<std::string>{} : it->second.payloads;
}

std::map<std::int64_t, proto::Result> ResultLog::chunks(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = byId_.find(id);
  return it == byId_.end() ? std::map<std::int64_t, proto::Result>{} : it->second.chunks;
}

std::optional<proto::Result> ResultLog::final(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = byId_.find(id);
  if (it == byId_.end() || it->second.finals.empty()) return std::nullopt;
  return it->second.finals.front();
}

std::string ResultLog::output(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = byId_.find(id);
  return it == byId_.end() ? std::string() : it->second.output;
}

std::chrono::steady_clock::time_point ResultLog::doneAt(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = byId_.find(id);
  return it == byId_.end() ? std::chrono::steady_clock::time_point{} : it->second.doneAt;
}

}  // namespace itest
