// Go-style quoting (%q): double-quoted text, or a single-quoted character, with escapes for
// quotes, backslashes, invalid UTF-8 and every character that is not printable.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string quote(std::string_view text);
void appendQuoted(std::string& out, std::string_view text);
std::string quoteRune(char32_t rune);

}  // namespace base
