#include "base/render.h"

#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "base/quote.h"
#include "base/unicode.h"

namespace base {
namespace {

namespace uc = base::unicode;

constexpr char kHex[] = "0123456789abcdef";

bool plainASCII(unsigned char b) {
  return (b >= 0x20 && b < 0x7F) || b == '\t';
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// "\u" and the code point in lower-case hex, at least four digits.
void appendCodePoint(std::string& out, char32_t r) {
  char digits[8];
  int n = 0;
  for (auto v = static_cast<unsigned>(r); v != 0 || n < 4; v >>= 4) digits[n++] = kHex[v & 0xF];
  out += "\\u";
  while (n > 0) out += digits[--n];
}

// True when the word holds a blank, a quote character, a backslash, a character that is not
// printable or a byte that is not valid UTF-8 (which only the quoted form can show as "\x..").
bool needsQuoting(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const auto b = static_cast<unsigned char>(word[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7F || b == '"' || b == '\'' || b == '\\') return true;
      ++i;
      continue;
    }
    const uc::Decoded d = uc::decode(word, i);
    if (!d.valid || !uc::isPrintable(d.rune)) return true;
    i += d.length;
  }
  return false;
}

#if defined(__x86_64__) && defined(__GNUC__)
// A vector of 16 or 32 bytes holds a byte outside 0x20..0x7E when a signed compare finds one
// below 0x20 (which also catches 0x80..0xFF) or one equals 0x7F. Tabs stop the scan too; the
// caller's byte loop takes them.
const char* skipPrintableSSE2(const char* p, const char* end) {
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
  };
  while (end - p >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(hits(p), hits(p + 16)),
                                     _mm_or_si128(hits(p + 32), hits(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(hits(p)));
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
  return p;
}

#if !defined(_WIN32)  // GCC cannot keep 32-byte vectors aligned on the Windows x64 stack
__attribute__((target("avx2"))) const char* skipPrintableAVX2(const char* p, const char* end) {
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i del = _mm256_set1_epi8(0x7F);
  auto hits = [&](const char* at) __attribute__((target("avx2"))) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_or_si256(_mm256_cmpgt_epi8(space, v), _mm256_cmpeq_epi8(v, del));
  };
  while (end - p >= 128) {
    const __m256i any = _mm256_or_si256(_mm256_or_si256(hits(p), hits(p + 32)),
                                        _mm256_or_si256(hits(p + 64), hits(p + 96)));
    if (!_mm256_testz_si256(any, any)) break;
    p += 128;
  }
  while (end - p >= 32) {
    const auto m = static_cast<unsigned>(_mm256_movemask_epi8(hits(p)));
    if (m != 0) return p + __builtin_ctz(m);
    p += 32;
  }
  return skipPrintableSSE2(p, end);
}
#endif
#endif

// The first byte at or after p outside 0x20..0x7E, or a little before it, or end.
const char* skipPrintable(const char* p, const char* end) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? skipPrintableAVX2(p, end) : skipPrintableSSE2(p, end);
#elif defined(__x86_64__) && defined(__GNUC__)
  return skipPrintableSSE2(p, end);
#else
  (void)end;
  return p;
#endif
}

}  // namespace

void zeigeZeile(std::string& out, std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of plain ASCII, the bulk of ordinary output, are copied in one piece.
    std::size_t j = static_cast<std::size_t>(skipPrintable(line.data() + i, line.data() + n) -
                                             line.data());
    while (j < n && plainASCII(p[j])) ++j;
    if (j > i) {
      out.append(line.data() + i, j - i);
      i = j;
      if (i == n) break;
    }
    const unsigned char b = p[i];
    if (b < 0x20) {
      out += '^';
      out += static_cast<char>(b + 64);
      ++i;
      continue;
    }
    if (b == 0x7F) {
      out += "^?";
      ++i;
      continue;
    }
    const uc::Decoded d = uc::decode(line, i);
    if (!d.valid) {
      appendHexByte(out, b);
    } else if (uc::isGraphic(d.rune)) {
      out.append(line.data() + i, d.length);
    } else {
      appendCodePoint(out, d.rune);
    }
    i += d.length;
  }
}

std::string zeigeZeile(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  zeigeZeile(out, line);
  return out;
}

std::string zeigeWort(std::string_view word) {
  if (word.empty()) return "\"\"";
  if (!needsQuoting(word)) return std::string(word);
  std::string out;
  out.reserve(word.size() + word.size() / 2);
  base::appendQuoted(out, word);
  return out;
}

std::string zeigeArgv(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    out += zeigeWort(argv[i]);
  }
  return out;
}

namespace {

// text cut to at most max bytes, not inside a UTF-8 sequence that is otherwise whole.
std::string_view cutAt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  for (int back = 0; back < 3 && end > 0 &&
                     (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max;  // no sequence: bytes
  return text.substr(0, end);
}

std::string cutMark(std::size_t whole) {
  return "\u2026[" + std::to_string(whole) + " bytes]";
}

}  // namespace

std::string zeigeZeileCut(std::string_view text, std::size_t max) {
  const std::string_view head = cutAt(text, max);
  std::string out = zeigeZeile(head);
  if (head.size() < text.size()) out += cutMark(text.size());
  return out;
}

std::string zeigeWortCut(std::string_view text, std::size_t max) {
  const std::string_view head = cutAt(text, max);
  std::string out = zeigeWort(head);
  if (head.size() < text.size()) out += cutMark(text.size());
  return out;
}

std::string_view shortID(std::string_view id) {
  return id.substr(0, 8);
}

}  // namespace base
