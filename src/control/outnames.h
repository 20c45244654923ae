// The names of agents' output files in one directory (run --out DIR): safe on Windows and on
// POSIX systems alike and distinct even where the file system ignores letter case.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace control {

// For every agent of the list, the stem of its files: the name itself when it is safe, else a
// changed one. A stem followed by a suffix such as ".stdout" is then a name that
//  - holds only letters, digits, ".", "-", "_" and "~" (no separator, nothing Windows refuses),
//  - does not begin with a device name that Windows opens instead of a file (CON, PRN, AUX, NUL,
//    COM0-9, LPT0-9, in any letter case and with any extension: "nul.x"),
//  - does not end in a dot or a blank (which Windows drops): such a stem gets a "_" added,
//  - differs from every other agent's stem also when letter case is ignored: the names of a
//    group that would meet ("BUERO-1", "buero-1") each get "~" and a hash of the exact name.
// The result does not depend on the list's order.
std::map<std::string, std::string> outputFileStems(const std::vector<std::string>& agents);

}  // namespace control
