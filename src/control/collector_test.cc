#include "control/collector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace control {
namespace {

constexpr std::int64_t kFar = std::int64_t{1} << 62;

struct In {
  std::int64_t seq;
  std::string data;  // "" with done: the final result
  bool done = false;
  std::int64_t exit = 0;
};

proto::Result result(const In& in) {
  proto::Result r;
  r.ID = "c1";
  r.Seq = in.seq;
  r.Stream = "stdout";
  r.Data = in.data;
  r.Done = in.done;
  r.Exit = in.exit;
  return r;
}

TEST(ResultCollector, WritesEachChunkOnceInSequenceOrder) {
  const struct {
    const char* name;
    std::vector<In> in;
    std::string written;   // the data of the chunks handed out, in the order handed out
    std::string leftOver;  // the data of the chunks drain() returns
    std::int64_t duplicates, dropped;
  } cases[] = {
      {"in order", {{0, "a"}, {1, "b"}, {2, "c"}}, "abc", "", 0, 0},
      {"a pair out of order", {{1, "b"}, {0, "a"}, {2, "c"}}, "abc", "", 0, 0},
      {"repeats of written chunks",
       {{0, "a"}, {0, "A"}, {1, "b"}, {0, "A"}, {1, "B"}},
       "ab",
       "",
       3,
       0},
      {"a repeat of a waiting chunk keeps the first",
       {{1, "b"}, {1, "B"}, {0, "a"}},
       "ab",
       "",
       1,
       0},
      {"repeats of a chunk that waits for good",
       {{2, "c"}, {2, "C"}, {2, "C"}, {0, "a"}},
       "a",
       "c",
       2,
       0},
      {"a negative number", {{-1, "x"}, {0, "a"}}, "a", "", 1, 0},
      {"a gap that never closes", {{0, "a"}, {2, "c"}, {3, "d"}}, "a", "cd", 0, 0},
      {"far ahead", {{0, "a"}, {kFar, "evil"}, {1, "b"}}, "ab", "", 0, 1},
      {"the largest number", {{INT64_MAX, "evil"}, {0, "a"}}, "a", "", 0, 1},
      {"the window's last place and the first beyond",
       {{1024, "last"}, {1025, "beyond"}},
       "",
       "last",
       0,
       1},
  };
  for (const auto& c : cases) {
    ResultCollector collector;
    std::string written;
    for (const In& in : c.in) {
      for (const proto::Result& r : collector.add(result(in))) written += r.Data;
    }
    // Repeats must not count against the bytes that may wait.
    const std::size_t heldBytes = collector.heldBytes();
    std::string leftOver;
    for (const proto::Result& r : collector.drain()) leftOver += r.Data;
    EXPECT_EQ(heldBytes, leftOver.size()) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(leftOver, c.leftOver) << c.name;
    EXPECT_EQ(collector.duplicates(), c.duplicates) << c.name;
    EXPECT_EQ(collector.dropped(), c.dropped) << c.name;
    EXPECT_EQ(collector.held(), 0u) << c.name;
    EXPECT_EQ(collector.heldBytes(), 0u) << c.name;
  }
}

TEST(ResultCollector, KeepsTheFirstFinalResult) {
  ResultCollector collector;
  EXPECT_FALSE(collector.final());
  EXPECT_TRUE(collector.add(result({0, "", true, 3})).empty());
  EXPECT_TRUE(collector.add(result({0, "", true, 5})).empty());
  ASSERT_TRUE(collector.final());
  EXPECT_EQ(collector.final()->Exit, 3);
  EXPECT_EQ(collector.duplicates(), 1);
}

// A hostile agent can number chunks as it likes and send as many as it likes: what waits stays
// within the limits, and the chunks in order still pass.
TEST(ResultCollector, HoldsNoMoreThanItsLimits) {
  const CollectorLimits limits{.window = 16, .heldBytes = 1000};
  ResultCollector collector(limits);
  const std::string block(300, 'x');
  for (std::int64_t i = 0; i < 100000; ++i) {
    (void)collector.add(result({kFar + i, block}));
    (void)collector.add(result({1 + i % 64, block}));
    ASSERT_LE(collector.heldBytes(), limits.heldBytes);
    ASSERT_LE(collector.held(), 16u);
  }
  EXPECT_EQ(collector.held(), 3u);  // 3 blocks of 300 bytes fit in 1000
  EXPECT_EQ(collector.add(result({0, "a"})).size(), 4u);
  EXPECT_EQ(collector.heldBytes(), 0u);
  EXPECT_EQ(collector.next(), 4);
}

}  // namespace
}  // namespace control
