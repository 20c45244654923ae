#include <gtest/gtest.h>

#include "control/duration.h"

namespace ctl {
namespace {

// The durations of --since and --older-than; what is not one is refused, never read as zero.
TEST(HistoryCmdTest, Durations) {
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"90d", 90 * 86400},
      {"1h30m", 5400},
      {"45s", 45},
      {"2w", 14 * 86400},
      {"0s", 0},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"d", std::nullopt},
      {"5x", std::nullopt},
      {"-5d", std::nullopt},
      {"1h30", std::nullopt},
      {"99999999999999999d", std::nullopt},
      {"36600d1d", std::nullopt},  // beyond a hundred years
  };
  for (const auto& c : cases) EXPECT_EQ(control::parseDuration(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace ctl
