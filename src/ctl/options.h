// Settings of the control tool shared by its subcommands: flags first, then TOVA_CTL_* variables,
// then the settings file (--config, TOVA_CTL_CONFIG, tova/ctl.conf in the settings directory).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

struct ssl_ctx_st;

namespace ctl {

struct Settings {
  std::string broker;
  std::string prefix = "tova";
  std::string user;
  std::string pass;
  std::string caFile;
  bool insecure = false;
  std::string keyFile;
  std::string history;  // the history file; empty: the default place, "off": none
  // The settings file's administrator of the broker's plugin; accountGiven: user came from a
  // flag or a variable, which then names the account for every subcommand.
  std::string adminUser, adminPass;
  std::string adminPassError;  // why the administrator's password file could not be read
  bool accountGiven = false;
  std::string brokerConf;  // the broker's mosquitto.conf, for `broker check`
  // The operator's name that every command carries and the person at the PC sees; by default
  // the user's full name.
  std::string by;
  bool syslog = false;  // each audit event also to the local system log
};

// The settings for administering the broker: the settings file's administrator unless an
// account was given by flag or variable.
Settings adminSettings(const Settings& s);

// Parsed command line: the common settings, the subcommand's own flags (repeatable) and the
// positional arguments; everything after "--" is positional, unparsed.
struct Args {
  Settings settings;
  std::multimap<std::string, std::string> flags;
  std::vector<std::string> positional;
  // How many positional arguments came before "--"; nullopt when there was none.
  std::optional<std::size_t> beforeDashDash;
  bool help = false;
};

// valueFlags: subcommand flags that take a value; boolFlags: those that do not.
base::Result<Args> parseArgs(const std::vector<std::string>& argv,
                             const std::vector<std::string>& valueFlags,
                             const std::vector<std::string>& boolFlags);

// The history file to use: --history / TOVA_CTL_HISTORY, else tova/history.sqlite in the
// user's state directory; nullopt when it is "off" or no state directory is known.
std::optional<std::string> historyPath(const Settings& s);

// A TLS client context: TLS 1.2 at least, the CA file's certificates or the system's roots,
// verification off only when insecure.
base::Result<std::shared_ptr<ssl_ctx_st>> tlsContext(const Settings& s);

}  // namespace ctl
