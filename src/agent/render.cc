#include "agent/render.h"

#include <cstddef>

#include "base/quote.h"
#include "base/unicode.h"

namespace tova {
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

// True when the word holds a blank, a quote character, a backslash or a character that is not
// printable; an invalid byte counts as the printable U+FFFD.
bool needsQuoting(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const auto b = static_cast<unsigned char>(word[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7F || b == '"' || b == '\'' || b == '\\') return true;
      ++i;
      continue;
    }
    const uc::Decoded d = uc::decode(word, i);
    if (!uc::isPrintable(d.rune)) return true;
    i += d.length;
  }
  return false;
}

}  // namespace

void zeigeZeile(std::string& out, std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of plain ASCII, the bulk of ordinary output, are copied in one piece.
    std::size_t j = i;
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

std::string_view shortID(std::string_view id) {
  return id.substr(0, 8);
}

}  // namespace tova
