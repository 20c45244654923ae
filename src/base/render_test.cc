#include "base/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(ZeigeZeile, Table) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain", "hello world", "hello world"},
      {"colour escape", "\x1b[31mrot\x1b[0m", "^[[31mrot^[[0m"},
      {"trailing carriage return", "50%\r", "50%^M"},
      {"tab stays", "a\tb", "a\tb"},
      {"nul and unit separator", std::string("\0x\x1f", 3), "^@x^_"},
      {"line feed", "a\nb", "a^Jb"},
      {"delete", "a\x7f", "a^?"},
      {"byte ff",
       "a\xff"
       "b",
       "a\\xffb"},
      {"encoded replacement char stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"lone lead byte at end", "gr\xc3", "gr\\xc3"},
      {"stray continuation byte", "\x80x", "\\x80x"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"byte above f4", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"umlauts stay", "Grüße", "Grüße"},
      {"no-break space is graphic",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"next line",
       "a\xc2\x85"
       "b",
       "a\\u0085b"},
      {"soft hyphen", "\xc2\xad", "\\u00ad"},
      {"zero width space", "\xe2\x80\x8b", "\\u200b"},
      {"right-to-left override", "\xe2\x80\xae", "\\u202e"},
      {"line separator", "\xe2\x80\xa8", "\\u2028"},
      {"tag character above ffff", "\xf3\xa0\x80\x81", "\\ue0001"},
      {"private use plane 16", "\xf4\x8f\xbf\xbd", "\\u10fffd"},
      {"backslash stays single", "C:\\x41", "C:\\x41"},
      {"emoji stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zeigeZeile(c.in), c.want) << c.name;
  }
}

TEST(ZeigeZeile, AppendVariantKeepsWhatIsThere) {
  std::string out = "tag ";
  zeigeZeile(out,
             "\x1b"
             "x");
  EXPECT_EQ(out, "tag ^[x");
}

TEST(ZeigeZeile, LongLineWithEscapesAfterPlainRuns) {
  std::string in(16384, 'a');
  in[100] = '\x1b';
  in.back() = '\r';
  std::string want(16384, 'a');
  want.replace(100, 1, "^[");
  want.replace(want.size() - 1, 1, "^M");
  EXPECT_EQ(zeigeZeile(in), want);
}

// The wide scan over plain runs must stop at every kind of special byte wherever it stands.
TEST(ZeigeZeile, SpecialBytesAtEveryOffsetOfLongRuns) {
  const struct {
    std::string in, want;
  } specials[] = {
      {"\x01", "^A"}, {"\x7f", "^?"}, {"\t", "\t"}, {"\xff", "\\xff"},
      {"\xc3\xa4", "\xc3\xa4"}, {"\xc2\x85", "\\u0085"}, {"\x1f", "^_"}, {"~", "~"},
  };
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at < 300; ++at) {
      std::string in(300, 'x');
      std::string want = in;
      in.replace(at, 1, sp.in);
      want.replace(at, 1, sp.want);
      ASSERT_EQ(zeigeZeile(in), want) << "offset " << at << " byte " << sp.want;
    }
  }
}

TEST(ZeigeWort, Table) {
  const std::vector<Case> cases = {
      {"empty", "", "\"\""},
      {"plain", "ls", "ls"},
      {"forward-slash path", "/usr/local/bin", "/usr/local/bin"},
      {"env entry", "PATH=/bin:/usr/bin", "PATH=/bin:/usr/bin"},
      {"non-ascii letters", "Größe", "Größe"},
      {"blank", "a b", "\"a b\""},
      {"double quote", "a\"b", "\"a\\\"b\""},
      {"single quote kept inside", "it's", "\"it's\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"windows path", "C:\\Program Files\\x", "\"C:\\\\Program Files\\\\x\""},
      {"tab", "a\tb", "\"a\\tb\""},
      {"escape", "\x1b[2J", "\"\\x1b[2J\""},
      {"delete", "a\x7f", "\"a\\x7f\""},
      {"bell and friends", "\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\""},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       "\"a\\u00a0b\""},
      {"zero width space", "a\xe2\x80\x8b", "\"a\\u200b\""},
      {"tag character", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"lone invalid byte quoted",
       "a\xff"
       "b",
       "\"a\\xffb\""},
      {"truncated sequence at the end", "gr\xc3", "\"gr\\xc3\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"encoded replacement char stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"invalid byte once quoted", "a\xff b", "\"a\\xff b\""},
      {"only a blank", " ", "\" \""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zeigeWort(c.in), c.want) << c.name;
  }
}

TEST(RenderCut, LongTextIsCutWithAMark) {
  const std::string big(3 << 20, 'h');
  const struct {
    const char* name;
    std::string in;
    std::size_t max;
    std::string line, word;
  } cases[] = {
      {"short stays whole", "abc", 3, "abc", "abc"},
      {"cut with the whole length", "abcdef", 3, "abc\u2026[6 bytes]", "abc\u2026[6 bytes]"},
      {"not inside a character", "ab\xc3\xbc", 3, "ab\u2026[4 bytes]", "ab\u2026[4 bytes]"},
      {"rendered after the cut", "\x1b[2Jxyz", 4, "^[[2J\u2026[7 bytes]",
       "\"\\x1b[2J\"\u2026[7 bytes]"},
      {"stray continuation bytes are cut as bytes", "\x80\x80\x80\x80\x80", 2,
       "\\x80\\x80\u2026[5 bytes]", "\"\\x80\\x80\"\u2026[5 bytes]"},
      {"three mebibytes", big, 256, std::string(256, 'h') + "\u2026[3145728 bytes]",
       std::string(256, 'h') + "\u2026[3145728 bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zeigeZeileCut(c.in, c.max), c.line) << c.name;
    EXPECT_EQ(zeigeWortCut(c.in, c.max), c.word) << c.name;
  }
}

TEST(ZeigeArgv, JoinsRenderedWords) {
  EXPECT_EQ(zeigeArgv({}), "");
  EXPECT_EQ(zeigeArgv({"ls"}), "ls");
  EXPECT_EQ(zeigeArgv({"sh", "-c", "echo hi", ""}), "sh -c \"echo hi\" \"\"");
}

TEST(ShortID, CutsAtEightBytes) {
  EXPECT_EQ(shortID(""), "");
  EXPECT_EQ(shortID("abc"), "abc");
  EXPECT_EQ(shortID("12345678"), "12345678");
  EXPECT_EQ(shortID("123456789"), "12345678");
  EXPECT_EQ(shortID("1234567ä"), "1234567\xc3");  // bytes, not characters
}

}  // namespace
}  // namespace base
