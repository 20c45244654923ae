#include "base/json_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::json {
namespace {

// Strings as the lenient reading gives them: broker answers are rendered before they are shown,
// so a broken byte or a lone UTF-16 half is no reason to drop the whole answer.
TEST(JsonTree, LenientStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pair", R"(["\ud83d\ude00"])", "\U0001F600"},
      {"lone high", R"(["a\ud800z"])", "a\uFFFDz"},
      {"lone low", R"(["\udc00"])", "\uFFFD"},
      {"high before a non-low escape", R"(["\ud800\u0041"])", "\uFFFDA"},
      {"escaped backslash before u", R"(["\\ud800"])", "\\ud800"},
      {"broken UTF-8 kept", "[\"a\xff\xc3\"]", "a\xff\xc3"},
  };
  for (const Case& c : cases) {
    auto v = read(c.in, {.lenient = true});
    ASSERT_TRUE(v) << c.name << ": " << v.error().text();
    EXPECT_EQ(text(v->as_array()[0].as_string()), c.want) << c.name;
  }
  EXPECT_FALSE(read("[\"a\xff\"]")) << "strict reading takes UTF-8 only";
  EXPECT_FALSE(read(R"(["\ud800"])")) << "strict reading takes no lone half";
}

TEST(JsonTree, ErrorsDepthAndMembers) {
  auto bad = read(R"({"a":1,})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("JSON at byte 7: ")) << bad.error().text();
  EXPECT_FALSE(read("[1] 2"));
  EXPECT_FALSE(read(""));
  EXPECT_TRUE(read(std::string(8, '[') + std::string(8, ']'), {.maxDepth = 8}));
  EXPECT_FALSE(read(std::string(9, '[') + std::string(9, ']'), {.maxDepth = 8}));
  EXPECT_FALSE(read(std::string(100000, '[')));

  auto v = read(R"({"s":"x","s":"last","n":5,"o":{}})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(stringOf(*v, "s"), "last");
  EXPECT_EQ(stringOf(*v, "n"), "");
  EXPECT_EQ(stringOf(*v, "none"), "");
  EXPECT_EQ(member(*v, "none"), nullptr);
  EXPECT_EQ(member(Value(5), "s"), nullptr);
  EXPECT_EQ(write(*member(*v, "o")), "{}");
}

}  // namespace
}  // namespace base::json
