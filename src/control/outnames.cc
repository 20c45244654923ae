#include "control/outnames.h"

#include <array>
#include <cstdint>
#include <set>
#include <string_view>

namespace control {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool safeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Windows takes "NUL", "nul.txt" and "Nul .x" alike for the device: what stands before the
// first dot, without trailing blanks, decides.
bool deviceName(std::string_view stem) {
  std::string base = folded(stem.substr(0, stem.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  for (std::string_view p : plain) {
    if (base == p) return true;
  }
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
         base[3] >= '0' && base[3] <= '9';
}

std::string safeStem(const std::string& name) {
  std::string s;
  for (char c : name) s += safeByte(c) ? c : '_';
  // Windows drops a trailing dot or blank; the file would then not have the name we gave it.
  if (s.empty() || s.back() == '.' || s.back() == ' ') s += '_';
  if (deviceName(s)) s.insert(0, "_");
  return s;
}

// FNV-1a, 32 bits, as eight hex digits: short, and the same on every run and system.
std::string hashOf(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
  return out;
}

}  // namespace

std::map<std::string, std::string> outputFileStems(const std::vector<std::string>& agents) {
  std::map<std::string, std::string> stems;
  std::map<std::string, int> meeting;  // folded stem -> how many agents have it
  for (const std::string& a : agents) {
    if (stems.contains(a)) continue;
    stems[a] = safeStem(a);
    ++meeting[folded(stems[a])];
  }
  std::set<std::string> taken;
  for (auto& [agent, stem] : stems) {
    if (meeting[folded(stem)] > 1) stem += "~" + hashOf(agent);
    // Two exact names with one hash would need a counter; no pair of agent names is known to.
    std::string unique = stem;
    for (int n = 2; !taken.insert(folded(unique)).second; ++n) {
      unique = stem + "~" + std::to_string(n);
    }
    stem = unique;
  }
  return stems;
}

}  // namespace control
