// Feeds arbitrary bytes, split at a point taken from the input, to the MQTT decoder: it must
// return packets or an error, never crash, read out of bounds or allocate beyond the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mqtt/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t split = size > 1 ? data[0] % size : 0;
  if (split > in.size()) split = in.size();
  mqtt::codec::Decoder d;
  for (std::string_view part : {in.substr(0, split), in.substr(split)}) {
    d.feed(part);
    for (;;) {
      auto p = d.next();
      if (!p.ok()) return 0;
      if (!p->has_value()) break;
      if (auto* pub = std::get_if<mqtt::codec::Publish>(&**p)) {
        // Whatever was decoded re-encodes to a packet the decoder takes back.
        auto again = mqtt::codec::encodePublish(pub->topic, pub->payload, pub->qos, pub->retained,
                                                pub->packetId, pub->dup);
        if (again.ok()) {
          mqtt::codec::Decoder back;
          back.feed(*again);
          auto q = back.next();
          if (!q.ok() || !q->has_value()) __builtin_trap();
        }
      }
    }
  }
  return 0;
}
