// Standard Base64 (RFC 4648 section 4) with padding, decoded strictly as the control side does:
// CR and LF are skipped anywhere, everything else outside the alphabet fails.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "proto/proto.h"

namespace proto {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNone = 0xFF;

constexpr std::array<std::uint8_t, 256> decodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNone;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = decodeTable();

base::Error corrupt(std::size_t pos) {
  return base::Error(base::format("ungültige base64-daten an eingabe-byte %d", pos));
}

bool lineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// Quantum by quantum: four alphabet characters give three bytes; padding may only end the text
// ("xx==" or "xxx="), after which only line breaks may follow.
base::Result<std::string> DecodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  for (;;) {
    std::uint32_t quantum[4] = {0, 0, 0, 0};
    std::size_t have = 0;  // alphabet characters in this quantum
    bool end = false;
    while (have < 4) {
      if (si == src.size()) {
        if (have == 0) return out;
        return corrupt(si - have);
      }
      const char in = src[si++];
      const std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v != kNone) {
        quantum[have++] = v;
        continue;
      }
      if (lineBreak(in)) continue;
      if (in != '=' || have < 2) return corrupt(si - 1);
      if (have == 2) {  // a second "=" must follow, line breaks aside
        while (si < src.size() && lineBreak(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && lineBreak(src[si])) ++si;
      if (si < src.size()) return corrupt(si);
      end = true;
      break;
    }
    const std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(v >> 16);
    if (have >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (have == 4) out += static_cast<char>(v & 0xFF);
    if (end) return out;
  }
}

}  // namespace proto
