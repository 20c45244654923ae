// `tova-ctl console --team`: the team console's server and its operators' store, from the
// console's flags. Not in the Windows build.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "console/team_server.h"
#include "control/operator_store.h"
#include "ctl/audit_cmd.h"
#include "ctl/options.h"

namespace ctl {

struct TeamConsole {
  std::unique_ptr<AuditLog> audit;  // the logins' record, before the server that writes to it
  std::unique_ptr<control::SqliteOperatorStore> store;
  std::unique_ptr<console::TeamServer> server;
  bool plain = false;  // HTTP on loopback: warn
};

// --listen ADDR:PORT (default 127.0.0.1 and a free port), --cert FILE --cert-key FILE, --idle
// DURATION, --host-name NAME...; the operators are kept in the history file.
base::Result<TeamConsole> listenTeam(const Args& a, const std::string& address,
                                     unsigned short port,
                                     const std::optional<std::string>& historyFile);

// The help of the team mode, for the console's.
extern const char* const kTeamHelp;

}  // namespace ctl
