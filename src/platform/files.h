// Reading files, and the files that must stay their owner's: a signing key is written so that
// only its owner may read it, and refused when read if anyone else could.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The whole content of a file; the error names the path and the system's reason.
base::Result<std::string> readFile(const std::string& path);

enum class FileAccess {
  kOwnerOnly,  // POSIX mode 0600; on Windows an ACL of its own that grants the current user alone
  kShared,     // POSIX mode 0644 less the umask; on Windows what the folder passes on
};

// Writes bytes to a new file; fails when anything exists at path.
base::Status writeNewFile(const std::string& path, std::string_view bytes, FileAccess access);

// The content of a file that must be private to its owner. A file that another account may
// read is refused; the error says who may read it and how to make it private.
base::Result<std::string> readPrivateFile(const std::string& path);

// The content of a file whose settings must stay its owner's: a file that another account may
// change is refused; the error says who may write it and how to stop that.
base::Result<std::string> readOwnerWritableFile(const std::string& path);

// Where this user's programs keep their settings, in UTF-8: $XDG_CONFIG_HOME or ~/.config on
// POSIX, %APPDATA% on Windows; nullopt when the environment names none.
std::optional<std::string> userConfigDirectory();

// Files of a service that runs under an account of its own (POSIX): owner, group and mode set.
// On Windows, and for an account that does not exist, an error.
base::Status setOwnerAndMode(const std::string& path, const std::string& user,
                             const std::string& group, int mode);
// True when this process may hand files to other accounts (root on POSIX).
bool mayChangeOwners();

// Where this user's programs keep state that outlives a run (histories, logs), in UTF-8:
// $XDG_STATE_HOME or ~/.local/state on POSIX, %LOCALAPPDATA% on Windows; nullopt when the
// environment names none.
std::optional<std::string> userStateDirectory();

// Where this user's running programs leave what only this user may read and what ends with the
// session (a running console's link key), in UTF-8: $XDG_RUNTIME_DIR, else /tmp/tova-UID made
// with mode 0700 and refused unless it is this user's own directory of that mode, on POSIX;
// %LOCALAPPDATA% on Windows. nullopt when there is none.
std::optional<std::string> userRuntimeDirectory();

}  // namespace platform
