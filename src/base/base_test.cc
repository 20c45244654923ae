#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/unicode.h"

namespace base {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, Text) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong
      {"grüße €", "\"grüße €\""},
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // U+FFFD is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Quote, Rune) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'a', "'a'"},     {U'\'', R"('\'')"},    {U'"', "'\"'"},  {U'\\', R"('\\')"},
      {U' ', "' '"},     {U'\n', R"('\n')"},    {0x1b, R"('\x1b')"}, {0x7f, R"('\x7f')"},
      {U'ü', "'ü'"},     {0x200b, R"('\u200b')"}, {0xe0001, R"('\U000e0001')"},
      {0xFFFD, "'\xef\xbf\xbd'"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(quoteRune(r), want) << static_cast<unsigned>(r);
}

TEST(Format, Verbs) {
  const Error e("kaputt");
  EXPECT_EQ(format("%s=%d %v %q %q %%", "a", -5, e, "x\"y", U'U'), "a=-5 kaputt \"x\\\"y\" 'U' %");
  EXPECT_EQ(format("%d %v", std::uint64_t{4294967295u}, 7), "4294967295 7");
  EXPECT_EQ(format("%d|%s"), "%!d|%!s");
  EXPECT_EQ(format("%d", "text"), "%!d");
}

TEST(Error, WrapKeepsCause) {
  const Error inner("datei fehlt");
  const Error outer = wrap("CA: %w", inner);
  EXPECT_EQ(outer.text(), "CA: datei fehlt");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_TRUE(is(outer, inner));
  EXPECT_FALSE(is(outer, Error("datei fehlt")));  // identity, not text

  const Error viaErrorf = errorf("envelope unlesbar: %w", outer);
  EXPECT_EQ(viaErrorf.text(), "envelope unlesbar: CA: datei fehlt");
  EXPECT_TRUE(is(viaErrorf, inner));
  EXPECT_EQ(errorf("kein %s", "grund").cause(), nullptr);
}

TEST(Unicode, Classes) {
  struct Case {
    char32_t r;
    bool graphic, printable, space;
  };
  const Case cases[] = {
      {U' ', true, true, true},       {U'a', true, true, false},    {U'\t', false, false, true},
      {0x7f, false, false, false},    {0xa0, true, false, true},    {0xa1, true, true, false},
      {0xad, false, false, false},    {0x85, false, false, true},   {0x2003, true, false, true},
      {0x200b, false, false, false},  {0x2028, false, false, true}, {0x202e, false, false, false},
      {0xfeff, false, false, false},  {0xe000, false, false, false}, {0x0378, false, false, false},
      {0x1f600, true, true, false},   {0x3000, true, false, true},  {0x0301, true, true, false},
      {0x11f00, true, true, false},   // Kawi, new in Unicode 15.0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::isGraphic(c.r), c.graphic) << std::hex << static_cast<unsigned>(c.r);
    EXPECT_EQ(unicode::isPrintable(c.r), c.printable) << std::hex << static_cast<unsigned>(c.r);
    EXPECT_EQ(unicode::isWhiteSpace(c.r), c.space) << std::hex << static_cast<unsigned>(c.r);
  }
}

TEST(Unicode, CaseMappings) {
  EXPECT_EQ(unicode::toUpper(U'ä'), U'Ä');
  EXPECT_EQ(unicode::toUpper(0x131), U'I');  // dotless i
  EXPECT_EQ(unicode::toUpper(U'ß'), U'ß');   // no simple upper case
  EXPECT_EQ(unicode::toLower(U'K'), U'k');
  EXPECT_EQ(unicode::simpleFold(0x17f), U's');   // long s
  EXPECT_EQ(unicode::simpleFold(0x212a), U'k');  // Kelvin sign
  EXPECT_EQ(unicode::simpleFold(0x1e9e), U'ß');  // status S
  EXPECT_EQ(unicode::simpleFold(0x130), 0x130u); // only full and Turkic foldings
  EXPECT_EQ(unicode::simpleFold(U'ß'), U'ß');
}

TEST(Unicode, TrimWhiteSpace) {
  EXPECT_EQ(unicode::trimWhiteSpace(" \t\r\n abc \xc2\xa0\xe3\x80\x80"), "abc");
  EXPECT_EQ(unicode::trimWhiteSpace("\xe2\x80\x8b x"), "\xe2\x80\x8b x");  // ZWSP is no space
  EXPECT_EQ(unicode::trimWhiteSpace("  "), "");
  EXPECT_EQ(unicode::trimWhiteSpace("a\xff "), "a\xff");
  EXPECT_EQ(unicode::trimWhiteSpace("\x85x"), "\x85x");  // a lone byte is not U+0085
}

TEST(Context, DeadlineAndCancelReasons) {
  const Context root = Context::root();
  // Long enough to still run when checked below, on a busy machine too.
  const Context timed = root.withTimeout(500ms);
  const Context plain = root.child();
  EXPECT_FALSE(timed.done());
  EXPECT_TRUE(timed.waitFor(2s));
  EXPECT_EQ(timed.state(), Context::State::kDeadline);
  EXPECT_FALSE(plain.done());
  EXPECT_FALSE(root.done());

  const Context longTimed = root.withTimeout(1h);
  std::thread canceller([&] { root.cancel(); });
  longTimed.wait();
  canceller.join();
  EXPECT_EQ(longTimed.state(), Context::State::kCancelled);
  EXPECT_EQ(plain.state(), Context::State::kCancelled);
  EXPECT_EQ(timed.state(), Context::State::kDeadline);  // the first reason stays
  EXPECT_TRUE(root.child().done());                       // made after the end
}

TEST(Sync, QueueOfOneDropsSecondAndWakesSharedWaiter) {
  auto notifier = std::make_shared<Notifier>();
  QueueOfOne<int> a(notifier);
  QueueOfOne<int> b(notifier);
  EXPECT_TRUE(a.put(1));
  EXPECT_FALSE(a.put(2));
  EXPECT_EQ(a.take(), 1);
  EXPECT_EQ(a.take(), std::nullopt);
  EXPECT_EQ(a.takeFor(10ms), std::nullopt);

  const std::uint64_t seen = notifier->generation();
  std::thread putter([&] { b.put(7); });
  notifier->waitChange(seen);
  putter.join();
  EXPECT_EQ(b.take(), 7);
}

TEST(Sync, WaitCounter) {
  WaitCounter wc;
  wc.add(2);
  EXPECT_FALSE(wc.waitFor(5ms));
  std::thread t([&] { wc.done(); wc.done(); });
  wc.wait();
  t.join();
  EXPECT_TRUE(wc.waitFor(0ms));
}

TEST(Console, LoglnIsOneWriteWithTime) {
  struct Recorder : ConsoleSink {
    std::vector<std::string> writes;
    void write(std::string_view b) override { writes.emplace_back(b); }
  } rec;
  ConsoleSink* old = setConsoleSink(&rec);
  logln("» [%s] %s", "abcd", "echo");
  println("plain %d", 3);
  setConsoleSink(old);
  ASSERT_EQ(rec.writes.size(), 2u);
  const std::string& line = rec.writes[0];
  ASSERT_EQ(line.size(), 8 + 2 + std::string("» [abcd] echo\n").size());
  EXPECT_EQ(line[2], ':');
  EXPECT_EQ(line[5], ':');
  EXPECT_EQ(line.substr(8), "  » [abcd] echo\n");
  EXPECT_EQ(rec.writes[1], "plain 3\n");
}

// The time of day is kept for a second: it is the clock's local time all the same, also right
// after a second has passed.
TEST(Console, TimeOfDayFollowsTheClock) {
  const auto localNow = [] {
    const std::time_t now = std::time(nullptr);
    char buf[16] = "";
    std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&now));
    return std::string(buf);
  };
  for (int i = 0; i < 2; ++i) {
    // A second may begin between the two readings; then the next try falls within one.
    std::string shown, expected;
    for (int tries = 0; tries < 3; ++tries) {
      expected = localNow();
      shown = timeOfDay();
      if (shown == expected && localNow() == expected) break;
    }
    EXPECT_EQ(shown, expected);
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
}

TEST(Random, RandHex) {
  const std::string h = randHex(4);
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randHex(16), randHex(16));
}

}  // namespace
}  // namespace base
