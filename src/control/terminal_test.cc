#include "control/terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace control {
namespace {

TEST(TerminalText, ShowsControlCharactersAndKeepsLinesAndTabs) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string shown;
  } cases[] = {
      {"plain lines", {"one\ntwo\n"}, "one\ntwo\n"},
      {"a tab", {"a\tb\n"}, "a\tb\n"},
      {"title, clear screen, cursor up",
       {"\x1b]0;pwned\x07\x1b[2J\x1b[1Aall good\n"},
       "^[]0;pwned^G^[[2J^[[1Aall good\n"},
      {"a CSI split over two pieces", {"\x1b", "[2J"}, "^[[2J"},
      {"CR LF as one line end", {"a\r\nb\r\n"}, "a\nb\n"},
      {"CR LF split over two pieces", {"a\r", "\nb"}, "a\nb"},
      {"a CR inside a line", {"50%\r100%\n"}, "50%^M100%\n"},
      {"two CRs before the LF", {"a\r\r\n"}, "a^M\n"},
      {"a CR at the very end", {"a\r"}, "a^M"},
      {"a character split over two pieces", {"\xc3", "\xa4\n"}, "\xc3\xa4\n"},
      {"a four-byte character in three pieces", {"\xf0\x9f", "\x98", "\x80"}, "\xf0\x9f\x98\x80"},
      {"an incomplete character at the end", {"a\xc3"}, "a\\xc3"},
      {"an invalid byte", {"\xff\n"}, "\\xff\n"},
      {"right-to-left override", {"abc\u202edef\n"}, "abc\\u202edef\n"},
      {"the 8-bit CSI", {"\u009b2J"}, "\\u009b2J"},
      {"DEL and a backspace", {"a\x7f\x08"}, "a^?^H"},
  };
  for (const auto& c : cases) {
    TerminalText t;
    std::string shown;
    for (const std::string& piece : c.pieces) shown += t.feed(piece);
    shown += t.finish();
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

TEST(TerminalText, ShowsACompletePieceAtOnce) {
  TerminalText t;
  EXPECT_EQ(t.feed("prompt> "), "prompt> ");
  EXPECT_EQ(t.feed("\xc3"), "");
  EXPECT_EQ(t.feed("\xb6\r"), "\xc3\xb6");
  EXPECT_EQ(t.finish(), "^M");
  EXPECT_EQ(t.finish(), "");
}

}  // namespace
}  // namespace control
