#include "mqtt/codec.h"

#include <algorithm>

#include "base/format.h"
#include "base/unicode.h"

namespace mqtt::codec {
namespace {

void putU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

base::Status putString(std::string& out, std::string_view s, std::string_view what) {
  if (s.size() > 0xFFFF) return base::errorf("%s longer than 65535 bytes", what);
  putU16(out, s.size());
  out.append(s);
  return {};
}

// Fixed header: the type and flags byte and the remaining length.
void putFixedHeader(std::string& out, std::uint8_t header, std::size_t len) {
  out.push_back(static_cast<char>(header));
  do {
    auto digit = static_cast<std::uint8_t>(len % 128);
    len /= 128;
    if (len > 0) digit = static_cast<std::uint8_t>(digit | 0x80);
    out.push_back(static_cast<char>(digit));
  } while (len > 0);
}

// Fixed header, then body.
base::Result<std::string> frame(std::uint8_t header, std::string_view body) {
  if (body.size() > kMaxRemainingLength) return base::Error("packet too large");
  std::string out;
  out.reserve(body.size() + 5);
  putFixedHeader(out, header, body.size());
  out.append(body);
  return out;
}

std::string fixed(std::uint8_t header, std::string_view body) { return *frame(header, body); }

std::uint8_t typeHeader(PacketType t, std::uint8_t flags = 0) {
  return static_cast<std::uint8_t>((t << 4) | flags);
}

// Well-formed UTF-8 without U+0000, as MQTT requires of every string.
bool validMqttString(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = base::unicode::decode(s, i);
    if (!d.valid || d.rune == 0) return false;
    i += d.length;
  }
  return true;
}

// Reads the fields inside one body, refusing to run past its end.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : b_(body) {}
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<std::uint8_t>(b_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b_[pos_]) << 8) |
                                   static_cast<std::uint8_t>(b_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool str(std::string_view& s) {
    std::uint16_t n = 0;
    if (!u16(n) || left() < n) return false;
    s = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  std::string_view rest() {
    auto r = b_.substr(pos_);
    pos_ = b_.size();
    return r;
  }
  std::size_t left() const { return b_.size() - pos_; }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

base::Error malformed(std::string_view what) {
  return base::errorf("malformed packet from broker: %s", what);
}

}  // namespace

base::Result<std::string> encodeConnect(const ConnectFields& c) {
  if (c.level != kLevel311 && c.level != kLevel31) return base::Error("unsupported protocol level");
  std::string body;
  base::Status st = putString(body, c.level == kLevel311 ? "MQTT" : "MQIsdp", "protocol name");
  body.push_back(static_cast<char>(c.level));
  std::uint8_t flags = 0;
  if (c.cleanSession) flags |= 0x02;
  if (c.will) {
    if (c.will->qos < 0 || c.will->qos > 2) return base::Error("will QoS must be 0, 1 or 2");
    flags = static_cast<std::uint8_t>(flags | 0x04 | (c.will->qos << 3));
    if (c.will->retained) flags |= 0x20;
  }
  if (c.user) {
    flags |= 0x80;
    if (c.password) flags |= 0x40;
  }
  body.push_back(static_cast<char>(flags));
  putU16(body, c.keepAliveSeconds);
  if (!(st = putString(body, c.clientId, "client identifier"))) return st.error();
  if (c.will) {
    if (!(st = putString(body, c.will->topic, "will topic"))) return st.error();
    if (!(st = putString(body, c.will->payload, "will payload"))) return st.error();
  }
  if (c.user) {
    if (!(st = putString(body, *c.user, "user name"))) return st.error();
    if (c.password && !(st = putString(body, *c.password, "password"))) return st.error();
  }
  return frame(typeHeader(kConnect), body);
}

base::Result<std::string> encodePublishHead(std::string_view topic, std::size_t payloadSize,
                                            int qos, bool retained, std::uint16_t packetId,
                                            bool dup, std::size_t reserveExtra) {
  if (qos < 0 || qos > 1) return base::Error("QoS must be 0 or 1");
  if (topic.empty()) return base::Error("empty topic");
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return base::Error("topic contains a wildcard");
  }
  if (qos > 0 && packetId == 0) return base::Error("packet identifier 0");
  if (topic.size() > 0xFFFF) return base::Error("topic longer than 65535 bytes");
  if (payloadSize > kMaxRemainingLength) return base::Error("packet too large");
  std::size_t len = 2 + topic.size() + (qos > 0 ? 2 : 0) + payloadSize;
  if (len > kMaxRemainingLength) return base::Error("packet too large");
  auto flags = static_cast<std::uint8_t>((dup ? 0x08 : 0) | (qos << 1) | (retained ? 1 : 0));
  std::string out;
  out.reserve(len - payloadSize + 5 + reserveExtra);
  putFixedHeader(out, typeHeader(kPublish, flags), len);
  putU16(out, topic.size());
  out.append(topic);
  if (qos > 0) putU16(out, packetId);
  return out;
}

base::Result<std::string> encodePublish(std::string_view topic, std::string_view payload, int qos,
                                        bool retained, std::uint16_t packetId, bool dup) {
  // Written in place: a payload is copied once.
  auto out = encodePublishHead(topic, payload.size(), qos, retained, packetId, dup, payload.size());
  if (out) out->append(payload);
  return out;
}

std::string encodePuback(std::uint16_t packetId) {
  std::string body;
  putU16(body, packetId);
  return fixed(typeHeader(kPuback), body);
}

base::Result<std::string> encodeSubscribe(std::uint16_t packetId, std::string_view topicFilter,
                                          int qos) {
  if (qos < 0 || qos > 1) return base::Error("QoS must be 0 or 1");
  if (topicFilter.empty()) return base::Error("empty topic filter");
  if (packetId == 0) return base::Error("packet identifier 0");
  std::string body;
  putU16(body, packetId);
  if (auto st = putString(body, topicFilter, "topic filter"); !st) return st.error();
  body.push_back(static_cast<char>(qos));
  return frame(typeHeader(kSubscribe, 0x02), body);
}

std::string encodePingreq() { return fixed(typeHeader(kPingreq), {}); }
std::string encodeDisconnect() { return fixed(typeHeader(kDisconnect), {}); }

std::string encodeConnack(bool sessionPresent, std::uint8_t returnCode) {
  std::string body;
  body.push_back(sessionPresent ? 1 : 0);
  body.push_back(static_cast<char>(returnCode));
  return fixed(typeHeader(kConnack), body);
}

std::string encodeSuback(std::uint16_t packetId, const std::vector<std::uint8_t>& codes) {
  std::string body;
  putU16(body, packetId);
  for (auto c : codes) body.push_back(static_cast<char>(c));
  return fixed(typeHeader(kSuback), body);
}

std::string encodePingresp() { return fixed(typeHeader(kPingresp), {}); }

void FrameReader::feed(std::string_view bytes) {
  // The rest of a dropped PUBLISH is passed over here, never buffered.
  if (skipLeft_ > 0) {
    const std::size_t n = std::min(skipLeft_, bytes.size());
    skipLeft_ -= n;
    bytes.remove_prefix(n);
  }
  // Drop consumed bytes before growing, so a long stream does not pile up.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 64 * 1024)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

void FrameReader::discard() {
  const std::size_t n = std::min(skipLeft_, buf_.size() - pos_);
  skipLeft_ -= n;
  pos_ += n;
  release();
}

base::Result<std::optional<Frame>> FrameReader::next() {
  if (skipLeft_ > 0) return std::optional<Frame>();
  std::size_t avail = buf_.size() - pos_;
  if (avail < 2) return std::optional<Frame>();
  std::size_t len = 0;
  std::size_t multiplier = 1;
  std::size_t i = 1;
  for (;; ++i) {
    if (i > 4) return malformed("remaining length longer than four bytes");
    if (i >= avail) return std::optional<Frame>();
    auto digit = static_cast<std::uint8_t>(buf_[pos_ + i]);
    len += (digit & 0x7Fu) * multiplier;
    multiplier *= 128;
    if ((digit & 0x80) == 0) break;
  }
  // Four bytes can express at most kMaxRemainingLength, so len is within the encoding here.
  std::size_t headerLen = i + 1;
  if (headerLen + len > max_) {
    const auto type = static_cast<std::uint8_t>(buf_[pos_]) >> 4;
    if (!skip_ || type != kPublish) {
      return base::errorf("packet of %d bytes exceeds the limit of %d bytes", headerLen + len,
                          max_);
    }
    // Only the topic and the packet identifier are kept: at most 64 KiB and 4 bytes.
    if (avail < headerLen + 2) return std::optional<Frame>();
    const std::size_t topicLen = static_cast<std::uint8_t>(buf_[pos_ + headerLen]) * 256u +
                                 static_cast<std::uint8_t>(buf_[pos_ + headerLen + 1]);
    const bool qos = (static_cast<std::uint8_t>(buf_[pos_]) & 0x06) != 0;
    const std::size_t head = std::min(len, 2 + topicLen + (qos ? 2 : 0));
    if (avail - headerLen < head) return std::optional<Frame>();
    Frame f;
    f.header = static_cast<std::uint8_t>(buf_[pos_]);
    f.body.assign(buf_, pos_ + headerLen, head);
    f.dropped = headerLen + len;
    pos_ += headerLen + head;
    skipLeft_ = len - head;
    discard();
    return std::optional<Frame>(std::move(f));
  }
  if (avail - headerLen < len) return std::optional<Frame>();
  Frame f;
  f.header = static_cast<std::uint8_t>(buf_[pos_]);
  f.body.assign(buf_, pos_ + headerLen, len);
  pos_ += headerLen + len;
  release();
  return std::optional<Frame>(std::move(f));
}

// A large packet leaves the buffer with its capacity: give it back once little is left in it,
// so one big packet does not hold its memory for the rest of the connection.
void FrameReader::release() {
  constexpr std::size_t kKept = 256 * 1024;
  if (buf_.capacity() <= kKept) return;
  std::size_t left = buf_.size() - pos_;
  if (left > kKept / 2) return;
  std::string rest(buf_, pos_, left);
  buf_.swap(rest);
  pos_ = 0;
}

base::Result<Packet> parseBrokerPacket(const Frame& frame) {
  auto type = static_cast<std::uint8_t>(frame.header >> 4);
  auto flags = static_cast<std::uint8_t>(frame.header & 0x0F);
  BodyReader r(frame.body);
  switch (type) {
    case kConnack: {
      if (flags != 0) return malformed("CONNACK flags");
      if (frame.body.size() != 2) return malformed("CONNACK length");
      std::uint8_t ack = 0;
      Connack c;
      (void)r.u8(ack);
      (void)r.u8(c.returnCode);
      if ((ack & 0xFE) != 0) return malformed("CONNACK acknowledge flags");
      c.sessionPresent = (ack & 1) != 0;
      return Packet(c);
    }
    case kPublish: {
      Publish p;
      p.qos = (flags >> 1) & 3;
      p.dup = (flags & 0x08) != 0;
      p.retained = (flags & 1) != 0;
      if (p.qos == 3) return malformed("PUBLISH QoS 3");
      if (p.qos == 2) return malformed("PUBLISH QoS 2 was never subscribed for");
      if (p.qos == 0 && p.dup) return malformed("PUBLISH QoS 0 with DUP");
      std::string_view topic;
      if (!r.str(topic)) return malformed("PUBLISH topic length");
      if (topic.empty()) return malformed("PUBLISH empty topic");
      if (!validMqttString(topic)) return malformed("PUBLISH topic is not UTF-8");
      if (topic.find_first_of("+#") != std::string_view::npos) {
        return malformed("PUBLISH topic with wildcard");
      }
      if (p.qos > 0) {
        if (!r.u16(p.packetId)) return malformed("PUBLISH packet identifier");
        if (p.packetId == 0) return malformed("PUBLISH packet identifier 0");
      }
      if (frame.dropped > 0) {
        return Packet(Dropped{std::string(topic), p.qos, p.packetId, frame.dropped});
      }
      p.topic = topic;
      p.payload = r.rest();
      return Packet(std::move(p));
    }
    case kPuback: {
      if (flags != 0) return malformed("PUBACK flags");
      if (frame.body.size() != 2) return malformed("PUBACK length");
      Puback a;
      (void)r.u16(a.packetId);
      if (a.packetId == 0) return malformed("PUBACK packet identifier 0");
      return Packet(a);
    }
    case kSuback: {
      if (flags != 0) return malformed("SUBACK flags");
      Suback s;
      if (!r.u16(s.packetId) || r.left() == 0) return malformed("SUBACK length");
      if (s.packetId == 0) return malformed("SUBACK packet identifier 0");
      for (char c : r.rest()) {
        auto code = static_cast<std::uint8_t>(c);
        if (code > 2 && code != 0x80) return malformed("SUBACK return code");
        s.codes.push_back(code);
      }
      return Packet(std::move(s));
    }
    case kPingresp:
      if (flags != 0) return malformed("PINGRESP flags");
      if (!frame.body.empty()) return malformed("PINGRESP length");
      return Packet(Pingresp{});
    default:
      return base::errorf("unexpected packet type %d from broker", type);
  }
}

base::Result<std::optional<Packet>> Decoder::next() {
  auto f = frames_.next();
  if (!f) return f.error();
  if (!f->has_value()) return std::optional<Packet>();
  auto p = parseBrokerPacket(**f);
  if (!p) return p.error();
  return std::optional<Packet>(std::move(*p));
}

bool topicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  std::size_t f = 0;
  std::size_t t = 0;
  for (;;) {
    std::size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? fe : fe - f);
    if (flevel == "#") return true;
    if (t > topic.size()) return false;
    std::size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? te : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool fEnd = fe == std::string_view::npos;
    bool tEnd = te == std::string_view::npos;
    if (fEnd || tEnd) {
      if (fEnd && tEnd) return true;
      // "a/#" also matches "a".
      return tEnd && !fEnd && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

}  // namespace mqtt::codec
