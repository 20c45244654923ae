// The renderings against arbitrary bytes: whatever comes in, what comes out is valid UTF-8 that
// holds no control character, no invisible character and no invalid byte (zeigeZeile keeps the
// tab; the terminal text keeps tabs and line feeds), the cut forms keep to their bound, and the
// terminal text gives the same bytes however its input is split into pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/render.h"
#include "base/unicode.h"
#include "control/terminal.h"

namespace {

namespace uc = base::unicode;

void check(bool ok) {
  if (!ok) std::abort();
}

enum class Allowed { kGraphicAndTab, kPrintable, kTerminal };

void checkShown(std::string_view out, Allowed allowed) {
  for (std::size_t i = 0; i < out.size();) {
    const uc::Decoded d = uc::decode(out, i);
    check(d.valid);
    const char32_t c = d.rune;
    switch (allowed) {
      case Allowed::kGraphicAndTab:
        check(c == U'\t' || uc::isGraphic(c));
        break;
      case Allowed::kPrintable:
        check(uc::isPrintable(c));
        break;
      case Allowed::kTerminal:
        check(c == U'\t' || c == U'\n' || uc::isGraphic(c));
        break;
    }
    i += d.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  checkShown(base::zeigeZeile(in), Allowed::kGraphicAndTab);
  checkShown(base::zeigeWort(in), Allowed::kPrintable);

  // Words split at NUL bytes: a blank outside quotes still separates two words.
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      words.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  checkShown(base::zeigeArgv(words), Allowed::kPrintable);

  // The cut forms: the first byte picks the bound.
  const std::size_t max = size > 0 ? static_cast<std::uint8_t>(in[0]) : 0;
  const std::string line = base::zeigeZeileCut(in, max);
  const std::string word = base::zeigeWortCut(in, max);
  checkShown(line, Allowed::kGraphicAndTab);
  checkShown(word, Allowed::kPrintable);
  // No byte of the input becomes more than four bytes of output ("\xff"; a character of four
  // bytes becomes at most ten), the quotes add two, the mark at most 31.
  check(line.size() <= 4 * max + 31);
  check(word.size() <= 4 * max + 2 + 31);

  // The terminal text: whole, and in pieces whose lengths the input's bytes give.
  control::TerminalText whole;
  const std::string once = whole.feed(in) + whole.finish();
  checkShown(once, Allowed::kTerminal);
  control::TerminalText pieces;
  std::string split;
  for (std::size_t at = 0, k = 0; at < in.size(); ++k) {
    const std::size_t n = 1 + static_cast<std::uint8_t>(in[k % in.size()]) % 7;
    split += pieces.feed(in.substr(at, n));
    at += n;
  }
  split += pieces.finish();
  check(split == once);
  return 0;
}
