// A command typed as words, split as a POSIX shell splits them, without any expansion: blanks
// separate words; '...' keeps everything literally; "..." keeps everything but a backslash
// before ", \, $ or `; a backslash outside quotes keeps the next character. Nothing else is
// special: no variables, globs, pipes or redirections (that is what the shell-line mode is for).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace console {

// Errors: "an open quote", "a backslash at the end".
base::Result<std::vector<std::string>> splitWords(std::string_view line);

}  // namespace console
