#include "mqtt/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace mqtt::codec {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Codec, ConnectEncodings) {
  struct Case {
    const char* name;
    ConnectFields fields;
    std::string want;
  };
  ConnectFields full;
  full.clientId = "c";
  full.keepAliveSeconds = 20;
  full.will = WillFields{"w", std::string("\0\xff", 2), 1, true};
  full.user = "u";
  full.password = "p";
  ConnectFields v31;
  v31.level = kLevel31;
  v31.clientId = "c";
  v31.cleanSession = false;
  ConnectFields passwordOnly;
  passwordOnly.clientId = "c";
  passwordOnly.password = "p";
  std::vector<Case> cases = {
      {"3.1.1 with will and login", full,
       bytes({0x10, 26, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xEE, 0, 20, 0, 1, 'c', 0, 1, 'w', 0, 2, 0,
              0xff, 0, 1, 'u', 0, 1, 'p'})},
      {"3.1 without clean session", v31,
       bytes({0x10, 15, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0x00, 0, 0, 0, 1, 'c'})},
      {"password without user is not sent", passwordOnly,
       bytes({0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0, 0, 1, 'c'})},
  };
  for (const auto& c : cases) {
    auto got = encodeConnect(c.fields);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Codec, ClientPacketEncodings) {
  EXPECT_EQ(*encodePublish("a/b", "hi", 1, true, 0x1234),
            bytes({0x33, 9, 0, 3, 'a', '/', 'b', 0x12, 0x34, 'h', 'i'}));
  EXPECT_EQ(*encodePublish("t", "", 0, false, 0), bytes({0x30, 3, 0, 1, 't'}));
  EXPECT_EQ(encodePuback(7), bytes({0x40, 2, 0, 7}));
  EXPECT_EQ(*encodeSubscribe(9, "a/+", 1), bytes({0x82, 8, 0, 9, 0, 3, 'a', '/', '+', 1}));
  EXPECT_EQ(encodePingreq(), bytes({0xC0, 0}));
  EXPECT_EQ(encodeDisconnect(), bytes({0xE0, 0}));
  // Remaining length of 16 KiB + header takes three bytes.
  auto big = encodePublish("t", std::string(16384, 'x'), 1, false, 1);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->substr(0, 4), bytes({0x32, 0x85, 0x80, 0x01}));
}

// The client sends a large payload behind its head without copying it: both together must be
// the packet that encodePublish makes, remaining length included.
TEST(Codec, PublishHeadFitsItsPayload) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{100}, std::size_t{16384}, std::size_t{3 << 20}}) {
    const std::string payload(size, 'p');
    auto head = encodePublishHead("res/x", payload.size(), 1, false, 42);
    ASSERT_TRUE(head.ok()) << size;
    EXPECT_EQ(*head + payload, *encodePublish("res/x", payload, 1, false, 42)) << size;
  }
  EXPECT_FALSE(encodePublishHead("t", kMaxRemainingLength, 0, false, 0).ok());
  EXPECT_FALSE(encodePublishHead("a/+", 10, 0, false, 0).ok());
}

TEST(Codec, EncoderRefusals) {
  EXPECT_FALSE(encodePublish("a/#", "", 0, false, 0).ok());
  EXPECT_FALSE(encodePublish("", "", 0, false, 0).ok());
  EXPECT_FALSE(encodePublish("t", "", 2, false, 1).ok());
  EXPECT_FALSE(encodePublish("t", "", 1, false, 0).ok());
  EXPECT_FALSE(encodePublish(std::string(70000, 't'), "", 0, false, 0).ok());
  EXPECT_FALSE(encodeSubscribe(1, "t", 2).ok());
  ConnectFields longId;
  longId.clientId = std::string(70000, 'c');
  EXPECT_FALSE(encodeConnect(longId).ok());
}

// Every packet a broker sends, fed one byte at a time and all at once.
TEST(Codec, DecodesBrokerPackets) {
  std::string stream = encodeConnack(true, 0) + *encodePublish("a/b", "xyz", 1, true, 5) +
                       *encodePublish("q", std::string(300, 'p'), 0, false, 0) + encodePuback(5) +
                       encodeSuback(3, {1, 0x80}) + encodePingresp();
  for (std::size_t chunk : {std::size_t{1}, stream.size()}) {
    Decoder d;
    std::vector<Packet> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      d.feed(std::string_view(stream).substr(i, chunk));
      for (;;) {
        auto p = d.next();
        ASSERT_TRUE(p.ok()) << p.error().text();
        if (!p->has_value()) break;
        got.push_back(std::move(**p));
      }
    }
    ASSERT_EQ(got.size(), 6u);
    EXPECT_TRUE(std::get<Connack>(got[0]).sessionPresent);
    const auto& pub = std::get<Publish>(got[1]);
    EXPECT_EQ(pub.topic, "a/b");
    EXPECT_EQ(pub.payload, "xyz");
    EXPECT_EQ(pub.qos, 1);
    EXPECT_TRUE(pub.retained);
    EXPECT_EQ(pub.packetId, 5);
    EXPECT_EQ(std::get<Publish>(got[2]).payload.size(), 300u);
    EXPECT_EQ(std::get<Puback>(got[3]).packetId, 5);
    EXPECT_EQ(std::get<Suback>(got[4]).codes, (std::vector<std::uint8_t>{1, 0x80}));
    EXPECT_TRUE(std::holds_alternative<Pingresp>(got[5]));
  }
}

TEST(Codec, RefusesMalformedPackets) {
  struct Case {
    const char* name;
    std::string input;
  };
  std::vector<Case> cases = {
      {"remaining length of five bytes", bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"CONNACK flags", bytes({0x21, 2, 0, 0})},
      {"CONNACK too long", bytes({0x20, 3, 0, 0, 0})},
      {"CONNACK too short", bytes({0x20, 1, 0})},
      {"CONNACK reserved ack bits", bytes({0x20, 2, 2, 0})},
      {"PUBLISH QoS 3", bytes({0x36, 3, 0, 1, 't'})},
      {"PUBLISH QoS 2", bytes({0x34, 5, 0, 1, 't', 0, 1})},
      {"PUBLISH QoS 0 with DUP", bytes({0x38, 3, 0, 1, 't'})},
      {"PUBLISH topic past the end", bytes({0x30, 3, 0, 5, 't'})},
      {"PUBLISH empty topic", bytes({0x30, 2, 0, 0})},
      {"PUBLISH wildcard topic", bytes({0x30, 3, 0, 1, '#'})},
      {"PUBLISH topic not UTF-8", bytes({0x30, 3, 0, 1, 0xC3})},
      {"PUBLISH topic with NUL", bytes({0x30, 3, 0, 1, 0})},
      {"PUBLISH QoS 1 without id", bytes({0x32, 4, 0, 1, 't', 0})},
      {"PUBLISH QoS 1 id 0", bytes({0x32, 5, 0, 1, 't', 0, 0})},
      {"PUBACK length", bytes({0x40, 3, 0, 1, 0})},
      {"PUBACK flags", bytes({0x42, 2, 0, 1})},
      {"PUBACK id 0", bytes({0x40, 2, 0, 0})},
      {"SUBACK without codes", bytes({0x90, 2, 0, 1})},
      {"SUBACK bad code", bytes({0x90, 3, 0, 1, 3})},
      {"PINGRESP with body", bytes({0xD0, 1, 0})},
      {"CONNECT from broker", bytes({0x10, 0})},
      {"PUBREL", bytes({0x62, 2, 0, 1})},
      {"reserved type 0", bytes({0x00, 0})},
      {"reserved type 15", bytes({0xF0, 0})},
  };
  for (const auto& c : cases) {
    Decoder d;
    d.feed(c.input);
    auto p = d.next();
    EXPECT_FALSE(p.ok()) << c.name;
  }
}

// A declared length near the cap waits for bytes instead of allocating for them.
TEST(Codec, HugeDeclaredLengthWaitsWithoutAllocating) {
  FrameReader r;
  r.feed(bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 't'}));
  auto f = r.next();
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->has_value());
  EXPECT_EQ(r.buffered(), 8u);
}

// A size limit refuses a packet from its fixed header alone, before any of its body is in; a
// packet of exactly the limit passes.
TEST(Codec, SizeLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::string input;  // a prefix of the packet is enough for a refusal
    std::string want;   // "" when the frame is taken
  };
  const std::string atLimit = *encodePublish("t", std::string(95, 'x'), 0, false, 0);  // 100 bytes
  std::vector<Case> cases = {
      {"exactly the limit", 100, atLimit, ""},
      {"one byte over", 99, atLimit.substr(0, 2),
       "packet of 100 bytes exceeds the limit of 99 bytes"},
      {"256 MiB declared", 1024 * 1024, bytes({0x30, 0xFF, 0xFF, 0xFF, 0x7F}),
       "packet of 268435460 bytes exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    FrameReader r(c.limit);
    r.feed(c.input);
    auto f = r.next();
    if (c.want.empty()) {
      ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().text();
      ASSERT_TRUE(f->has_value()) << c.name;
      EXPECT_EQ((*f)->body.size(), 98u) << c.name;
    } else {
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_EQ(f.error().text(), c.want) << c.name;
    }
  }
}

// With skipOversized, a PUBLISH over the limit costs only itself: its topic and packet
// identifier are read, the rest is passed over as it comes without being kept, and the packets
// around it come through, however the stream is cut into pieces.
TEST(Codec, OversizedPublishIsSkippedAsItComes) {
  const std::string big = *encodePublish("tova/pc-1/res", std::string(5 << 20, 'x'), 1, false, 7);
  const std::string stream = *encodePublish("tova/pc-1/status", "a", 0, true, 0) + big +
                             encodePingresp() + *encodePublish("t", "b", 1, false, 8);
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{65536}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    Decoder d(4 << 20, true);
    std::vector<Packet> got;
    std::size_t peak = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      d.feed(std::string_view(stream).substr(at, piece));
      for (;;) {
        auto p = d.next();
        ASSERT_TRUE(p.ok()) << p.error().text();
        if (!p->has_value()) break;
        got.push_back(std::move(**p));
      }
      peak = std::max(peak, d.buffered());
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::get<Publish>(got[0]).payload, "a");
    const auto& dropped = std::get<Dropped>(got[1]);
    EXPECT_EQ(dropped.topic, "tova/pc-1/res");
    EXPECT_EQ(dropped.qos, 1);
    EXPECT_EQ(dropped.packetId, 7);
    EXPECT_EQ(dropped.bytes, big.size());
    EXPECT_TRUE(std::holds_alternative<Pingresp>(got[2]));
    EXPECT_EQ(std::get<Publish>(got[3]).payload, "b");
    EXPECT_LE(peak, 64u) << "the payload was buffered";
  }
  // Without the option, and for any other packet type, the limit still ends the stream.
  Decoder strict(4 << 20);
  strict.feed(big.substr(0, 8));
  EXPECT_FALSE(strict.next().ok());
  Decoder skipping(100, true);
  skipping.feed(bytes({0x90, 0xFF, 0xFF, 0x7F}));
  auto suback = skipping.next();
  ASSERT_FALSE(suback.ok());
  EXPECT_EQ(suback.error().text(), "packet of 2097155 bytes exceeds the limit of 100 bytes");
}

// A large packet does not leave its memory in the buffer once it has been taken, also when the
// start of the next packet came with it.
TEST(Codec, BufferShrinksAfterALargePacket) {
  const std::string big = *encodePublish("t", std::string(8 << 20, 'x'), 0, false, 0);
  for (const std::string& tail : {std::string(), bytes({0xD0})}) {
    FrameReader r;
    for (std::size_t at = 0; at < big.size(); at += 64 * 1024) {
      r.feed(std::string_view(big).substr(at, 64 * 1024));
    }
    r.feed(tail);
    auto f = r.next();
    ASSERT_TRUE(f.ok() && f->has_value());
    EXPECT_EQ(r.buffered(), tail.size());
    EXPECT_LE(r.capacity(), 256u * 1024) << "tail of " << tail.size();
    r.feed(bytes({0}));
    if (!tail.empty()) {
      auto ping = r.next();
      ASSERT_TRUE(ping.ok() && ping->has_value());
      EXPECT_EQ((*ping)->header, 0xD0);
    }
  }
}

TEST(Codec, TopicMatching) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  std::vector<Case> cases = {
      {"a/b", "a/b", true},     {"a/b", "a/c", false},       {"a/+", "a/b", true},
      {"a/+", "a/b/c", false},  {"a/#", "a/b/c", true},      {"a/#", "a", true},
      {"#", "a/b", true},       {"+/b", "a/b", true},        {"+", "$SYS", false},
      {"#", "$SYS/x", false},   {"$SYS/#", "$SYS/x", true},  {"a/+/c", "a//c", true},
      {"a", "a/b", false},      {"a/b", "a", false},         {"+/+", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.want) << c.filter << " " << c.topic;
  }
}

}  // namespace
}  // namespace mqtt::codec
