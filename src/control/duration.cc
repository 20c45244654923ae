#include "control/duration.h"

#include <charconv>

namespace control {

std::optional<std::int64_t> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() + text.size() || n < 0) return std::nullopt;
    i = static_cast<std::size_t>(end - text.data());
    std::int64_t unit = 0;
    switch (text[i++]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 7 * 86400;
        break;
      default:
        return std::nullopt;
    }
    // Beyond a hundred years no history reaches; refusing it keeps the sums from overflowing.
    constexpr std::int64_t kCentury = std::int64_t{100} * 366 * 86400;
    if (n > kCentury / unit) return std::nullopt;
    total += n * unit;
    if (total > kCentury) return std::nullopt;
  }
  return total;
}

}  // namespace control
