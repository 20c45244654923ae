#include "console/words.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(SplitWords, AsAShellWithoutExpansion) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"ls -l  /tmp", {"ls", "-l", "/tmp"}},
      {"printf 'a b\\n'", {"printf", "a b\\n"}},
      {"echo \"x \\\"y\\\" \\n $HOME\"", {"echo", "x \"y\" \\n $HOME"}},
      {"a\\ b c", {"a b", "c"}},
      {"''", {""}},
      {"x'y'\"z\"", {"xyz"}},
      {"echo *.txt | wc", {"echo", "*.txt", "|", "wc"}},
      {"\tone\ttwo\n", {"one", "two"}},
  };
  for (const Case& c : cases) {
    auto got = splitWords(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().text();
    EXPECT_EQ(*got, c.words) << c.line;
  }
}

TEST(SplitWords, RefusesUnfinishedInput) {
  for (const char* line : {"echo 'a", "echo \"a", "echo a\\", "\"\\\""}) {
    EXPECT_FALSE(splitWords(line)) << line;
  }
}

}  // namespace
}  // namespace console
