// The output pump of one command: both output streams are cut at UTF-8 character boundaries,
// held to one byte budget together, numbered in one sequence, echoed on the console and handed
// to the command's result publisher as chunk results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/echo.h"
#include "base/sync.h"
#include "platform/process.h"
#include "proto/proto.h"

namespace tova {

// The complete part of b and its tail: an unfinished but so far well-formed UTF-8 character at
// the very end (empty when there is none). Only the end of b is examined.
std::pair<std::string_view, std::string_view> splitUTF8(std::string_view b);

class pump {
 public:
  // Publishes one result; callable from both reader threads at once, never waits for the broker.
  using Publisher = std::function<void(proto::Result)>;

  // Bytes read from a pipe at a time.
  static constexpr std::size_t kReadSize = 16384;

  // binary: the chunks carry the exact bytes ("bytes"), cut anywhere, and are not echoed.
  pump(Publisher res, std::int64_t cap, echo& e, bool binary = false)
      : res_(std::move(res)), cap_(cap), echo_(e), binary_(binary) {}
  pump(const pump&) = delete;
  pump& operator=(const pump&) = delete;

  // Reads r to its end (a read error counts as the end) and sends what it delivers under the
  // stream name; counts readers down by one on the way out, whatever way that is.
  void copy(base::WaitCounter& readers, std::string_view stream, platform::Reader& r);

  // What one read of the stream delivered: its complete characters are sent, and carry keeps an
  // unfinished one at the end for the next read (at most 3 bytes).
  void take(std::string_view stream, std::string& carry, std::string_view data);

  // Numbers, caps, echoes and publishes one chunk, or drops it at the cap. b stays the caller's.
  void send(std::string_view stream, std::string_view b);

  // True once output was dropped at the cap.
  bool truncated() const;
  // The chunks numbered so far, both streams together.
  std::int64_t chunks() const;
  // The output bytes sent so far.
  std::int64_t sent() const;

 private:
  const Publisher res_;
  const std::int64_t cap_;
  mutable std::mutex mu_;  // guards sent_, seq_ and truncated_
  std::int64_t sent_ = 0;
  std::int64_t seq_ = 0;
  bool truncated_ = false;
  echo& echo_;
  const bool binary_;
};

}  // namespace tova
