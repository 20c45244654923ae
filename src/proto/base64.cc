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

// Both write through a pointer into a string sized once: pieces of files are megabytes long.
std::string EncodeBase64(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
  }
  return out;
}

// Quantum by quantum: four alphabet characters give three bytes; padding may only end the text
// ("xx==" or "xxx="), after which only line breaks may follow. Whole quanta of alphabet
// characters go the quick way; the first quantum holding anything else, and all after it, the
// careful one.
base::Result<std::string> DecodeBase64(std::string_view src) {
  // At most three bytes for every four characters, and three for a last partial quantum.
  std::string out(src.size() / 4 * 3 + 3, '\0');
  char* const start = out.data();
  char* o = start;
  const auto* in = reinterpret_cast<const unsigned char*>(src.data());
  std::size_t si = 0;
  for (; si + 4 <= src.size(); si += 4, o += 3) {
    const std::uint32_t a = kDecode[in[si]], b = kDecode[in[si + 1]], c = kDecode[in[si + 2]],
                        d = kDecode[in[si + 3]];
    if (((a | b | c | d) & 0xC0) != 0) break;  // not four alphabet characters
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
  }
  const auto done = [&]() -> base::Result<std::string> {
    out.resize(static_cast<std::size_t>(o - start));
    return std::move(out);
  };
  for (;;) {
    std::uint32_t quantum[4] = {0, 0, 0, 0};
    std::size_t have = 0;  // alphabet characters in this quantum
    bool end = false;
    while (have < 4) {
      if (si == src.size()) {
        if (have == 0) return done();
        return corrupt(si - have);
      }
      const char c = src[si++];
      const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v != kNone) {
        quantum[have++] = v;
        continue;
      }
      if (lineBreak(c)) continue;
      if (c != '=' || have < 2) return corrupt(si - 1);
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
    *o++ = static_cast<char>(v >> 16);
    if (have >= 3) *o++ = static_cast<char>((v >> 8) & 0xFF);
    if (have == 4) *o++ = static_cast<char>(v & 0xFF);
    if (end) return done();
  }
}

}  // namespace proto
