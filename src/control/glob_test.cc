#include "control/glob.h"

#include <gtest/gtest.h>

namespace control {
namespace {

TEST(Glob, MatchesWholeNames) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"buero-*", "buero-1", true},
      {"buero-*", "buero-", true},
      {"buero-*", "xbuero-1", false},  // whole name, not a part of it
      {"buero-*", "buero", false},
      {"*-1", "buero-1", true},
      {"*-1", "buero-12", false},
      {"*", "a", true},
      {"b*o*1", "buero-1", true},
      {"b*o*1", "buero-12", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // backtracking ends
      {"pc-?", "pc-1", true},
      {"pc-?", "pc-12", false},
      {"pc-?", "pc-", false},
      {"pc-[1-3]", "pc-2", true},
      {"pc-[1-3]", "pc-4", false},
      {"pc-[!1-3]", "pc-4", true},
      {"pc-[!1-3]", "pc-2", false},
      {"pc-[ab_]", "pc-_", true},
      {"pc-[]]", "pc-]", true},  // "]" first in a set is a member
      {"pc-[1", "pc-[1", true},  // unclosed: "[" stands for itself
      {"pc-[1", "pc-1", false},
      {"pc-*[0-9]", "pc-ab7", true},
      {"pc-*[0-9]", "pc-ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST(Glob, PatternCharactersMakeAPattern) {
  EXPECT_TRUE(isGlob("buero-*"));
  EXPECT_TRUE(isGlob("pc-?"));
  EXPECT_TRUE(isGlob("pc-[12]"));
  EXPECT_FALSE(isGlob("buero-1"));
}

}  // namespace
}  // namespace control
