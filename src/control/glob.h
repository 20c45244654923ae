// Agent name patterns as the operator types them on the command line: "buero-*" picks the
// agents online whose names fit. Written here rather than taken from fnmatch, which the Windows
// C runtime does not have.
#pragma once

#include <string_view>

namespace control {

// True when target holds a pattern character (*, ? or [) and so is matched, not taken as a name.
bool isGlob(std::string_view target);

// Whole-name match: * any run of characters (also none), ? one character, [abc], [a-z] and
// [!a-z] one character of the set or outside it. A "[" without its "]" stands for itself.
// Agent names are ASCII, so characters are bytes.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace control
