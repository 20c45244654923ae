// MQTT 3.1.1 / 3.1 packets: encoders for what the client sends (and, for tests, what a broker
// sends) and an incremental decoder that checks every packet coming from the broker.
// Pure code: no I/O, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace mqtt::codec {

// The largest remaining length the 4-byte encoding can express (256 MiB - 1). The decoder
// refuses anything longer and never reserves memory for a declared length: its buffer grows
// only with bytes actually received.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;
// The largest packet that can be encoded at all, fixed header included.
inline constexpr std::size_t kMaxPacketSize = kMaxRemainingLength + 5;

enum PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

inline constexpr int kLevel311 = 4;  // protocol name "MQTT"
inline constexpr int kLevel31 = 3;   // protocol name "MQIsdp"

struct WillFields {
  std::string topic;
  std::string payload;  // binary
  int qos = 0;
  bool retained = false;
};

struct ConnectFields {
  int level = kLevel311;
  std::string clientId;
  bool cleanSession = true;
  std::uint16_t keepAliveSeconds = 0;
  std::optional<WillFields> will;
  std::optional<std::string> user;
  std::optional<std::string> password;  // written only together with user
};

base::Result<std::string> encodeConnect(const ConnectFields& c);
// A PUBLISH up to its payload (fixed header, topic, packet identifier), for a payload of
// payloadSize bytes that is sent behind it without being copied; the string has room for
// reserveExtra more bytes. Checks what encodePublish checks.
base::Result<std::string> encodePublishHead(std::string_view topic, std::size_t payloadSize,
                                            int qos, bool retained, std::uint16_t packetId,
                                            bool dup = false, std::size_t reserveExtra = 0);
base::Result<std::string> encodePublish(std::string_view topic, std::string_view payload, int qos,
                                        bool retained, std::uint16_t packetId, bool dup = false);
std::string encodePuback(std::uint16_t packetId);
base::Result<std::string> encodeSubscribe(std::uint16_t packetId, std::string_view topicFilter,
                                          int qos);
std::string encodePingreq();
std::string encodeDisconnect();

// What a broker sends; used by the fake broker of the tests and by the codec tests.
std::string encodeConnack(bool sessionPresent, std::uint8_t returnCode);
std::string encodeSuback(std::uint16_t packetId, const std::vector<std::uint8_t>& codes);
std::string encodePingresp();

// Packets a broker may send to a client.
struct Connack {
  bool sessionPresent = false;
  std::uint8_t returnCode = 0;
};
struct Publish {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
  bool dup = false;
  std::uint16_t packetId = 0;  // QoS 1 only
};
struct Puback {
  std::uint16_t packetId = 0;
};
struct Suback {
  std::uint16_t packetId = 0;
  std::vector<std::uint8_t> codes;
};
struct Pingresp {};
// A PUBLISH longer than the limit, passed over unread (see FrameReader's skipOversized): what
// is needed to acknowledge it and say whose it was.
struct Dropped {
  std::string topic;
  int qos = 0;
  std::uint16_t packetId = 0;  // QoS 1 only
  std::size_t bytes = 0;       // the whole packet, fixed header included
};

using Packet = std::variant<Connack, Publish, Puback, Suback, Pingresp, Dropped>;

// One packet's fixed-header byte and body, before interpretation.
struct Frame {
  std::uint8_t header = 0;  // type in the high nibble, flags in the low one
  std::string body;
  // > 0: a PUBLISH of this many bytes that is too long; body holds only its topic and packet
  // identifier, the rest is skipped as it arrives.
  std::size_t dropped = 0;
};

// Splits a byte stream into frames, checking the remaining-length encoding and the size limit.
class FrameReader {
 public:
  // maxPacket: the largest packet taken, fixed header included. A longer one is refused as soon
  // as its fixed header is in, before its body is buffered.
  // skipOversized: a PUBLISH longer than that is not an error but a frame with `dropped` set,
  // whose payload is passed over as its bytes come, without being kept; any other packet that
  // long still is an error.
  explicit FrameReader(std::size_t maxPacket = kMaxPacketSize, bool skipOversized = false)
      : max_(maxPacket), skip_(skipOversized) {}
  void feed(std::string_view bytes);
  // The next complete frame; nullopt when more bytes are needed; an error when the stream is
  // malformed or a packet is too long (after which the reader must not be used again).
  base::Result<std::optional<Frame>> next();
  std::size_t buffered() const { return buf_.size() - pos_; }
  // Bytes of memory the buffer holds, for checks that a large packet leaves none behind.
  std::size_t capacity() const { return buf_.capacity(); }

 private:
  void release();
  void discard();

  std::size_t max_;
  bool skip_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t skipLeft_ = 0;  // bytes of a dropped PUBLISH still to pass over; buffer then empty
};

// Checks a frame from a broker and turns it into a packet (MQTT 3.1.1 rules; QoS 2 is refused
// because this client never asks for it).
base::Result<Packet> parseBrokerPacket(const Frame& frame);

// Frames from a broker, checked and interpreted.
class Decoder {
 public:
  explicit Decoder(std::size_t maxPacket = kMaxPacketSize, bool skipOversized = false)
      : frames_(maxPacket, skipOversized) {}
  void feed(std::string_view bytes) { frames_.feed(bytes); }
  base::Result<std::optional<Packet>> next();
  std::size_t buffered() const { return frames_.buffered(); }

 private:
  FrameReader frames_;
};

// True when topic matches the subscription filter (with "+" and "#" wildcards; topics starting
// with "$" are not matched by a leading wildcard).
bool topicMatches(std::string_view filter, std::string_view topic);

}  // namespace mqtt::codec
