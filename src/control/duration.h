// Durations as operators type them: numbers each followed by a unit, s, m, h, d or w, also
// combined ("1h30m").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace control {

// The seconds of text; nullopt for anything else (a number without its unit, a negative number,
// more than a hundred years). Never reads a mistake as zero.
std::optional<std::int64_t> parseDuration(std::string_view text);

}  // namespace control
