// Unicode 15.0 classes and simple case mappings (over utf8proc), and UTF-8 decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;  // kReplacement when !valid
  std::size_t length;  // bytes taken; 1 when !valid
  bool valid;
};

// Decodes the well-formed UTF-8 sequence (RFC 3629) at s[pos]; pos must be < s.size().
Decoded decode(std::string_view s, std::size_t pos);

void appendUTF8(std::string& out, char32_t rune);

// L, M, N, P, S and Zs.
bool isGraphic(char32_t rune);
// L, M, N, P, S and U+0020.
bool isPrintable(char32_t rune);
// The White_Space property.
bool isWhiteSpace(char32_t rune);

char32_t toUpper(char32_t rune);
char32_t toLower(char32_t rune);
// Simple case folding (CaseFolding.txt statuses C and S).
char32_t simpleFold(char32_t rune);

// Removes White_Space characters at both ends.
std::string_view trimWhiteSpace(std::string_view s);

}  // namespace base::unicode
