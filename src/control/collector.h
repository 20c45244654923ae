// The results of one command put back in order: chunks are handed out by their sequence number,
// each once, and the final result is kept once. An agent re-sends results that the broker had not
// acknowledged before a reconnect, so a result may arrive twice; the two output streams' chunks
// may arrive out of their sequence order. What an agent sends is not trusted: a chunk far ahead
// of the next one, or beyond the bytes that may wait, is dropped instead of held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "proto/proto.h"

namespace control {

struct CollectorLimits {
  // Chunks are held only from the next one to write up to this many ahead of it.
  std::int64_t window = 1024;
  // Data bytes of chunks that wait for their predecessors; twice the agent's output cap.
  std::size_t heldBytes = std::size_t{2} << 20;
};

class ResultCollector {
 public:
  explicit ResultCollector(CollectorLimits limits = {}) : limits_(limits) {}

  // Takes one result of the command. Returns the chunks that can be written now, in sequence
  // order: this one and those that waited for it. A chunk already handed out or already waiting
  // and a repeated final result are ignored.
  std::vector<proto::Result> add(proto::Result r);

  // The final (or error) result, once it came.
  const std::optional<proto::Result>& final() const { return final_; }
  // The sequence number of the next chunk to write.
  std::int64_t next() const { return next_; }
  // The chunks still waiting (their predecessors never came), in sequence order; none are held
  // afterwards.
  std::vector<proto::Result> drain();

  std::size_t heldBytes() const { return heldBytes_; }
  std::size_t held() const { return early_.size(); }
  std::int64_t duplicates() const { return duplicates_; }
  // Chunks dropped because they were too far ahead or too much was held already.
  std::int64_t dropped() const { return dropped_; }

 private:
  CollectorLimits limits_;
  std::map<std::int64_t, proto::Result> early_;
  std::size_t heldBytes_ = 0;
  std::int64_t next_ = 0;
  std::optional<proto::Result> final_;
  std::int64_t duplicates_ = 0;
  std::int64_t dropped_ = 0;
};

}  // namespace control
