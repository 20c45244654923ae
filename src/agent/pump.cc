#include "agent/pump.h"

#include <memory>
#include <string>

namespace tova {
namespace {

bool continuation(unsigned char b) {
  return b >= 0x80 && b <= 0xBF;
}

// Bytes that a character starting with lead needs in all; 0 when lead starts none.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool secondByteAllowed(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return continuation(b);
  }
}

}  // namespace

std::pair<std::string_view, std::string_view> splitUTF8(std::string_view b) {
  const std::size_t n = b.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  const std::size_t lowest = n >= 3 ? n - 3 : 0;
  std::size_t i = n;
  while (i > lowest && continuation(at(i - 1))) --i;
  // Empty input, or the last three bytes are all continuation bytes.
  if (i == lowest) return {b, {}};
  --i;
  const unsigned char lead = at(i);
  const std::size_t need = sequenceLength(lead);
  const std::size_t have = n - i;
  if (need == 0 || have >= need) return {b, {}};
  if (have >= 2 && !secondByteAllowed(lead, at(i + 1))) return {b, {}};
  if (have >= 3 && !continuation(at(i + 2))) return {b, {}};
  return {b.substr(0, i), b.substr(i)};
}

void pump::copy(base::WaitCounter& readers, std::string_view stream, platform::Reader& r) {
  struct CountDown {
    base::WaitCounter& wc;
    ~CountDown() { wc.done(); }
  } countDown{readers};

  const auto buf = std::make_unique<char[]>(kReadSize);
  std::string carry;  // at most 3 bytes of an unfinished character
  for (;;) {
    const platform::ReadResult got = r.read(buf.get(), kReadSize);
    if (got.n > 0) take(stream, carry, std::string_view(buf.get(), got.n));
    if (got.ended) break;
  }
  send(stream, carry);
}

void pump::take(std::string_view stream, std::string& carry, std::string_view data) {
  if (binary_) return send(stream, data);
  if (!carry.empty()) {
    carry.append(data);
    data = carry;
  }
  const auto [complete, tail] = splitUTF8(data);
  std::string nextCarry(tail);
  send(stream, complete);
  carry = std::move(nextCarry);
}

void pump::send(std::string_view stream, std::string_view b) {
  if (b.empty()) return;
  std::int64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (sent_ >= cap_) {
      truncated_ = true;
      return;
    }
    const auto room = static_cast<std::uint64_t>(cap_ - sent_);
    if (b.size() > room) {
      b = b.substr(0, static_cast<std::size_t>(room));
      if (!binary_) b = splitUTF8(b).first;
      truncated_ = true;
      if (b.empty()) return;
    }
    seq = seq_++;
    sent_ += static_cast<std::int64_t>(b.size());
  }
  proto::Result r;
  r.Seq = seq;
  r.Stream = std::string(stream);
  if (binary_) {
    r.Bytes = std::string(b);
  } else {
    echo_.write(b);
    r.Data = std::string(b);
  }
  res_(std::move(r));
}

std::int64_t pump::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool pump::truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

std::int64_t pump::chunks() const {
  std::lock_guard lock(mu_);
  return seq_;
}

}  // namespace tova
