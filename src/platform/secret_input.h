// Reading a secret (a password) from the terminal without showing it.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

namespace platform {

// The cause of readSecretLine's error when the process has no terminal.
extern const base::Error kErrNoTerminal;

// Shows prompt on the controlling terminal and reads one line from it with echo off, handing
// each byte to push as it comes (false from push: too long, an error). Backspace takes back the
// last byte (pop). Ctrl-C and Ctrl-D on an empty line cancel, with an error. The terminal's
// settings are restored before this returns. An error when the process has no terminal.
// POSIX only: the Windows build has no caller.
base::Status readSecretLine(std::string_view prompt, const std::function<bool(char)>& push,
                            const std::function<void()>& pop);

}  // namespace platform
