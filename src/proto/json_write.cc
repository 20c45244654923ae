// The JSON writer: members in field order, no white space, escaping as the control side's
// encoder does it, so both sides write byte-identical texts.
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "base/unicode.h"
#include "proto/proto.h"

namespace proto {
namespace {

// 1 for every byte that cannot be copied as it stands: controls, '"', '\\', '<', '>', '&' and
// every non-ASCII byte (which must be checked for well-formed UTF-8 and U+2028/U+2029).
constexpr std::array<std::uint8_t, 256> specialTable() {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    t[c] = (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
               ? 1
               : 0;
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kSpecial = specialTable();

#if defined(__x86_64__) && defined(__GNUC__)
#define PROTO_X86_SIMD 1
// GCC cannot keep 32- and 64-byte vectors aligned on the Windows x64 stack, so the wide paths
// are left to the other platforms.
#if !defined(_WIN32)
#define PROTO_X86_WIDE 1
#endif
#endif

#if defined(PROTO_X86_WIDE)
// AVX2, 128 bytes per step: a byte needs attention when the entries of its low and its high
// nibble in two small tables share a bit. Bit 0: 0x00-0x1F; bit 1: '"' and '&' (0x22, 0x26);
// bit 2: '<' and '>' (0x3C, 0x3E); bit 3: '\\' (0x5C); bit 4: 0x80-0xFF.
#define PROTO_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The nibble tables, repeated for every 16-byte lane of the wide shuffles.
constexpr std::array<std::uint8_t, 16> kLowNibble = {17, 17, 19, 17, 17, 17, 19, 17,
                                                     17, 17, 17, 17, 29, 17, 21, 17};
constexpr std::array<std::uint8_t, 16> kHighNibble = {1,  1,  2,  4,  0,  8,  0,  0,
                                                      16, 16, 16, 16, 16, 16, 16, 16};
constexpr std::array<std::uint8_t, 64> fourTimes(const std::array<std::uint8_t, 16>& t) {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = t[i % 16];
  return out;
}
constexpr std::array<std::uint8_t, 64> kLowNibble4 = fourTimes(kLowNibble);
constexpr std::array<std::uint8_t, 64> kHighNibble4 = fourTimes(kHighNibble);

PROTO_AVX2 __m256i avx2Classes(const char* at) {
  const __m256i lowTable =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLowNibble4.data()));
  const __m256i highTable =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kHighNibble4.data()));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i lo = _mm256_shuffle_epi8(lowTable, _mm256_and_si256(v, nibble));
  const __m256i hi =
      _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  return _mm256_and_si256(lo, hi);
}

PROTO_AVX2 const char* avx2FirstHit(const char* at) {
  for (;; at += 32) {
    const __m256i zero = _mm256_cmpeq_epi8(avx2Classes(at), _mm256_setzero_si256());
    const auto hits = ~static_cast<unsigned>(_mm256_movemask_epi8(zero));
    if (hits != 0) return at + __builtin_ctz(hits);
  }
}

__attribute__((target("avx2"))) const char* skipPlainAVX2(const char* p, const char* end) {
  while (end - p >= 128) {
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(avx2Classes(p), avx2Classes(p + 32)),
                        _mm256_or_si256(avx2Classes(p + 64), avx2Classes(p + 96)));
    if (!_mm256_testz_si256(any, any)) return avx2FirstHit(p);
    p += 128;
  }
  while (end - p >= 32) {
    const __m256i c = avx2Classes(p);
    if (!_mm256_testz_si256(c, c)) return avx2FirstHit(p);
    p += 32;
  }
  return p;
}

#define PROTO_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

// The same test with AVX-512, 256 bytes per step: a mask bit per byte that needs attention.
PROTO_AVX512 __mmask64 avx512Hits(const char* at) {
  const __m512i lowTable = _mm512_loadu_si512(kLowNibble4.data());
  const __m512i highTable = _mm512_loadu_si512(kHighNibble4.data());
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i v = _mm512_loadu_si512(at);
  const __m512i lo = _mm512_shuffle_epi8(lowTable, _mm512_and_si512(v, nibble));
  const __m512i hi =
      _mm512_shuffle_epi8(highTable, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
  return _mm512_test_epi8_mask(lo, hi);
}

__attribute__((target("avx512f,avx512bw"))) const char* skipPlainAVX512(const char* p,
                                                                         const char* end) {
  while (end - p >= 256) {
    const __mmask64 m0 = avx512Hits(p);
    const __mmask64 m1 = avx512Hits(p + 64);
    const __mmask64 m2 = avx512Hits(p + 128);
    const __mmask64 m3 = avx512Hits(p + 192);
    if ((m0 | m1 | m2 | m3) != 0) {
      if (m0 != 0) return p + __builtin_ctzll(m0);
      if (m1 != 0) return p + 64 + __builtin_ctzll(m1);
      if (m2 != 0) return p + 128 + __builtin_ctzll(m2);
      return p + 192 + __builtin_ctzll(m3);
    }
    p += 256;
  }
  while (end - p >= 64) {
    const __mmask64 m = avx512Hits(p);
    if (m != 0) return p + __builtin_ctzll(m);
    p += 64;
  }
  return skipPlainAVX2(p, end);
}
#endif

#if defined(PROTO_X86_SIMD)
// SSE2, 16 bytes per step: a signed compare below 0x20 also catches 0x80-0xFF; '<' | 2 and
// '>' | 2 are 0x3E, '"' | 4 and '&' | 4 are 0x26.
const char* skipPlainSSE2(const char* p, const char* end) {
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i angle = _mm_set1_epi8(0x3E);
  const __m128i two = _mm_set1_epi8(0x02);
  const __m128i quoteAmp = _mm_set1_epi8(0x26);
  const __m128i four = _mm_set1_epi8(0x04);
  const __m128i backslash = _mm_set1_epi8(0x5C);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, backslash)),
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, two), angle),
                     _mm_cmpeq_epi8(_mm_or_si128(v, four), quoteAmp)));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
  return p;
}
#endif

// The first byte at or after p that needs attention, or end.
const char* skipPlain(const char* p, const char* end) {
#if defined(PROTO_X86_WIDE)
  static const int width = __builtin_cpu_supports("avx512bw") ? 64
                           : __builtin_cpu_supports("avx2")   ? 32
                                                              : 16;
  p = width == 64 ? skipPlainAVX512(p, end)
      : width == 32 ? skipPlainAVX2(p, end)
                    : skipPlainSSE2(p, end);
  if (p != end && kSpecial[static_cast<unsigned char>(*p)] != 0) return p;
#elif defined(PROTO_X86_SIMD)
  p = skipPlainSSE2(p, end);
  if (p != end && kSpecial[static_cast<unsigned char>(*p)] != 0) return p;
#endif
  while (p < end && kSpecial[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

constexpr char kHex[] = "0123456789abcdef";

// The escape of every ASCII byte that has one.
struct Escape {
  char text[6];
  std::uint8_t size;
};

constexpr std::array<Escape, 128> escapeTable() {
  std::array<Escape, 128> t{};
  for (std::size_t c = 0; c < 0x20; ++c) {
    t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  }
  for (const char c : {'<', '>', '&'}) {
    const auto u = static_cast<unsigned char>(c);
    t[u] = {{'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]}, 6};
  }
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['\b'] = {{'\\', 'b'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  return t;
}
constexpr std::array<Escape, 128> kEscape = escapeTable();

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Appends ,"key": (or "key": for the first member).
void appendKey(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void textMember(std::string& out, std::string_view key, std::string_view v, bool first = false) {
  appendKey(out, key, first);
  AppendJSONString(out, v);
}

void intMember(std::string& out, std::string_view key, std::int64_t v) {
  appendKey(out, key, false);
  appendInt(out, v);
}

void textListMember(std::string& out, std::string_view key, const std::vector<std::string>& v) {
  appendKey(out, key, false);
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSONString(out, v[i]);
  }
  out += ']';
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* run = begin;  // start of the bytes not yet written
  const char* p = begin;
  out += '"';
  while ((p = skipPlain(p, end)) != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      out.append(run, p);
      out.append(kEscape[c].text, kEscape[c].size);
      run = ++p;
      continue;
    }
    const base::unicode::Decoded d =
        base::unicode::decode(text, static_cast<std::size_t>(p - begin));
    if (!d.valid) {
      out.append(run, p);
      out += "\\ufffd";
      run = ++p;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(run, p);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      run = p += d.length;
    } else {
      p += d.length;
    }
  }
  out.append(run, end);
  out += '"';
}

void AppendResult(std::string& out, const Result& r) {
  out.reserve(out.size() + 160 + r.ID.size() + r.Agent.size() + r.Data.size() + r.Err.size());
  out += '{';
  textMember(out, "id", r.ID, true);
  textMember(out, "agent", r.Agent);
  intMember(out, "seq", r.Seq);
  if (!r.Stream.empty()) textMember(out, "stream", r.Stream);
  if (!r.Data.empty()) textMember(out, "data", r.Data);
  if (r.Done) out += ",\"done\":true";
  intMember(out, "exit", r.Exit);
  if (!r.Signal.empty()) textMember(out, "signal", r.Signal);
  if (r.Ms != 0) intMember(out, "ms", r.Ms);
  if (r.Truncated) out += ",\"truncated\":true";
  if (!r.Err.empty()) textMember(out, "err", r.Err);
  if (r.Chunks != 0) intMember(out, "chunks", r.Chunks);
  if (!r.Bytes.empty()) textMember(out, "bytes", EncodeBase64(r.Bytes));
  if (r.Size != 0) intMember(out, "size", r.Size);
  if (!r.Sha256.empty()) textMember(out, "sha256", r.Sha256);
  out += '}';
}

std::string WriteResult(const Result& r) {
  std::string out;
  AppendResult(out, r);
  return out;
}

std::string WriteStatus(const Status& s) {
  std::string out = "{";
  textMember(out, "agent", s.Agent, true);
  textMember(out, "state", s.State);
  if (!s.OS.empty()) textMember(out, "os", s.OS);
  if (!s.Arch.empty()) textMember(out, "arch", s.Arch);
  if (!s.Host.empty()) textMember(out, "host", s.Host);
  if (!s.Version.empty()) textMember(out, "version", s.Version);
  if (s.Pid != 0) intMember(out, "pid", s.Pid);
  intMember(out, "ts", s.Ts);
  if (!s.Session.empty()) textMember(out, "session", s.Session);
  if (!s.User.empty()) textMember(out, "user", s.User);
  if (!s.Caps.empty()) textListMember(out, "caps", s.Caps);
  out += '}';
  return out;
}

std::string WriteCommand(const Command& c) {
  std::string out = "{";
  textMember(out, "id", c.ID, true);
  textMember(out, "agent", c.Agent);
  intMember(out, "ts", c.Ts);
  textMember(out, "nonce", c.Nonce);
  textListMember(out, "argv", c.Argv);
  if (!c.Dir.empty()) textMember(out, "dir", c.Dir);
  if (!c.Env.empty()) {
    appendKey(out, "env", false);
    out += '{';
    bool first = true;
    for (const auto& [name, value] : c.Env) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, name);
      out += ':';
      AppendJSONString(out, value);
    }
    out += '}';
  }
  intMember(out, "timeout_s", c.TimeoutS);
  if (!c.Session.empty()) textMember(out, "session", c.Session);
  if (!c.Cancel.empty()) textMember(out, "cancel", c.Cancel);
  if (!c.Stdin.empty()) textMember(out, "stdin", EncodeBase64(c.Stdin));
  if (c.StdinOpen) out += ",\"stdin_open\":true";
  if (!c.Input.empty()) textMember(out, "input", c.Input);
  if (c.Seq != 0) intMember(out, "seq", c.Seq);
  if (c.Eof) out += ",\"eof\":true";
  if (c.Binary) out += ",\"binary\":true";
  if (!c.Op.empty()) textMember(out, "op", c.Op);
  if (!c.Path.empty()) textMember(out, "path", c.Path);
  if (c.Offset != 0) intMember(out, "offset", c.Offset);
  if (c.Length != 0) intMember(out, "length", c.Length);
  if (c.Create) out += ",\"create\":true";
  if (c.Last) out += ",\"last\":true";
  if (!c.By.empty()) textMember(out, "by", c.By);
  out += '}';
  return out;
}

std::string WriteEnvelope(const Envelope& e) {
  std::string out = "{";
  textMember(out, "payload", EncodeBase64(e.Payload), true);
  textMember(out, "sig", EncodeBase64(e.Sig));
  out += '}';
  return out;
}

}  // namespace proto
