#include "control/terminal.h"

#include <cstddef>
#include <utility>

#include "base/render.h"

namespace control {
namespace {

// How many bytes at the end of text are the start of a UTF-8 sequence that the next piece may
// complete; 0 when text ends on a whole character (or on bytes that no continuation can mend).
std::size_t incompleteTail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back for the lead
    std::size_t length = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
    }
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string TerminalText::feed(std::string_view bytes) {
  std::string text = std::move(held_);
  text.append(bytes);
  held_.clear();
  std::size_t keep = 0;
  if (!text.empty() && text.back() == '\r') {
    keep = 1;
  } else {
    keep = incompleteTail(text);
  }
  held_.assign(text, text.size() - keep, keep);
  const std::string_view rest = std::string_view(text).substr(0, text.size() - keep);

  std::string out;
  out.reserve(rest.size() + rest.size() / 8);
  std::size_t begin = 0;
  for (std::size_t lf = rest.find('\n'); lf != std::string_view::npos;
       lf = rest.find('\n', begin)) {
    std::string_view line = rest.substr(begin, lf - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    base::zeigeZeile(out, line);
    out += '\n';
    begin = lf + 1;
  }
  base::zeigeZeile(out, rest.substr(begin));
  return out;
}

std::string TerminalText::finish() {
  std::string out = base::zeigeZeile(held_);
  held_.clear();
  return out;
}

}  // namespace control
