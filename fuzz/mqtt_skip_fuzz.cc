// The decoder that passes over publishes longer than its limit, against the one without a
// limit, on the same arbitrary bytes (split at a point taken from the input): up to the first
// error of either, both give the same packets, except that each publish too long for the limit
// comes as a Dropped with the same topic, QoS and packet identifier.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "mqtt/codec.h"

namespace {

namespace codec = mqtt::codec;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::size_t kLimit = 64;

// The packets of the stream until it ends or fails.
std::vector<codec::Packet> decode(codec::Decoder& d, std::string_view in, std::size_t split,
                                  bool bounded) {
  std::vector<codec::Packet> out;
  for (std::string_view part : {in.substr(0, split), in.substr(split)}) {
    d.feed(part);
    for (;;) {
      auto p = d.next();
      if (!p.ok()) return out;
      if (!p->has_value()) break;
      out.push_back(std::move(**p));
    }
    // An incomplete packet below the limit, or the head of a long publish (fixed header, topic
    // and packet identifier), and nothing more.
    if (bounded) check(d.buffered() < kLimit || d.buffered() <= 5 + 2 + 65535 + 2);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min<std::size_t>(data[0] % size, in.size());
  codec::Decoder whole;
  codec::Decoder skipping(kLimit, true);
  const std::vector<codec::Packet> all = decode(whole, in, split, false);
  const std::vector<codec::Packet> kept = decode(skipping, in, split, true);
  const std::size_t n = std::min(all.size(), kept.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto* d = std::get_if<codec::Dropped>(&kept[i])) {
      const auto* p = std::get_if<codec::Publish>(&all[i]);
      check(p != nullptr);
      check(d->topic == p->topic && d->qos == p->qos && d->packetId == p->packetId);
      check(d->bytes > kLimit);
    } else {
      check(kept[i].index() == all[i].index());
      if (const auto* p = std::get_if<codec::Publish>(&kept[i])) {
        const auto& q = std::get<codec::Publish>(all[i]);
        check(p->topic == q.topic && p->payload == q.payload && p->packetId == q.packetId);
      }
    }
  }
  return 0;
}
