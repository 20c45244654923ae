#include "control/collector.h"

#include <utility>

namespace control {

std::vector<proto::Result> ResultCollector::add(proto::Result r) {
  std::vector<proto::Result> ready;
  if (r.Done) {
    if (final_) {
      ++duplicates_;
    } else {
      final_ = std::move(r);
    }
    return ready;
  }
  if (r.Seq < next_ || early_.contains(r.Seq)) {
    ++duplicates_;
    return ready;
  }
  if (r.Seq == next_) {
    ready.push_back(std::move(r));
    ++next_;
    for (auto it = early_.find(next_); it != early_.end(); it = early_.find(next_)) {
      heldBytes_ -= it->second.Data.size();
      ready.push_back(std::move(it->second));
      early_.erase(it);
      ++next_;
    }
    return ready;
  }
  // next_ only counts up from 0 by one per chunk written, so the sum cannot overflow.
  if (r.Seq - next_ > limits_.window || r.Data.size() > limits_.heldBytes - heldBytes_) {
    ++dropped_;
    return ready;
  }
  heldBytes_ += r.Data.size();
  early_.emplace(r.Seq, std::move(r));
  return ready;
}

std::vector<proto::Result> ResultCollector::drain() {
  std::vector<proto::Result> rest;
  rest.reserve(early_.size());
  for (auto& [seq, r] : early_) rest.push_back(std::move(r));
  early_.clear();
  heldBytes_ = 0;
  return rest;
}

}  // namespace control
