#include "control/glob.h"

#include <cstddef>
#include <optional>

namespace control {
namespace {

// Whether c is in the set that starts at pattern[at] ("[" included); the position after its
// "]", or nullopt when the set is not closed.
std::optional<std::size_t> matchSet(std::string_view pattern, std::size_t at, char c, bool& inSet) {
  std::size_t i = at + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    char hi = lo;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      i += 3;
    } else {
      i += 1;
    }
    if (lo <= c && c <= hi) found = true;
  }
  if (i >= pattern.size()) return std::nullopt;
  inSet = found != negate;
  return i + 1;
}

}  // namespace

bool isGlob(std::string_view target) {
  return target.find_first_of("*?[") != std::string_view::npos;
}

bool globMatch(std::string_view pattern, std::string_view name) {
  // Greedy with one point to return to: the last "*" seen, and where its run in name ends.
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> starP, starN;
  while (n < name.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        starP = ++p;
        starN = n;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++n;
        continue;
      }
      if (pc == '[') {
        bool inSet = false;
        if (std::optional<std::size_t> after = matchSet(pattern, p, name[n], inSet)) {
          if (inSet) {
            p = *after;
            ++n;
            continue;
          }
        } else if (name[n] == '[') {  // an unclosed "[" stands for itself
          ++p;
          ++n;
          continue;
        }
      } else if (pc == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    if (!starP) return false;
    p = *starP;
    n = ++*starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace control
