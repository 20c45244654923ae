// tova-ctl's settings file: "key = value" lines, "#" starts a comment line. It holds the broker,
// the accounts and the paths of their password files, the CA, the signing key, the history and
// the prefix; never a password. Flags and TOVA_CTL_* variables override what it says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ctl {

struct Settings;

// The settings file to read: --config FILE, else TOVA_CTL_CONFIG, else tova/ctl.conf in the
// user's settings directory. explicitly tells whether it was named (a named file must exist).
struct ConfigChoice {
  std::string path;  // empty: none at all
  bool explicitly = false;
};
ConfigChoice chooseConfig(const std::optional<std::string>& flag);

// Applies the file's lines to s. Relative paths are taken from the file's directory. A file
// that others may change is refused, as is a line with a password in it or an unknown key.
base::Status applyConfigText(std::string_view text, const std::string& dir, Settings& s);
base::Status applyConfigFile(const ConfigChoice& choice, Settings& s);

}  // namespace ctl
