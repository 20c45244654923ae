#include "ctl/team_cmd.h"

#include "base/format.h"
#include "base/render.h"
#include "control/duration.h"
#include "control/audit.h"
#include "ctl/audit_cmd.h"
#include "ctl/cli.h"

namespace ctl {
namespace {

// The record's action for an event of the team server (whose kind is kept in the detail).
std::string_view auditActionOf(const std::string& kind) {
  namespace audit = control::audit;
  if (kind == "login") return audit::kLogin;
  if (kind.starts_with("login")) return audit::kLoginFailed;  // failed, locked
  if (kind == "logout" || kind == "session expired") return audit::kLogout;
  if (kind == "operator add") return audit::kOperatorAdd;
  if (kind == "operator remove") return audit::kOperatorRemove;
  if (kind == "operator reset-2fa") return audit::kOperatorReset2fa;
  return kind;
}

}  // namespace

const char* const kTeamHelp =
    "\n"
    "usage: tova-ctl console --team [--listen ADDR:PORT] [--cert FILE --cert-key FILE]\n"
    "                               [--idle DURATION] [--host-name NAME]...\n"
    "\n"
    "--team serves the console to a team: each operator logs in with their name, password and\n"
    "a second factor (an authenticator app, set up at the first login; see tova-ctl operator),\n"
    "and acts within their role. It speaks HTTPS with --cert FILE and --cert-key FILE (PEM) on\n"
    "any --listen address; without them plain HTTP, on a loopback address only. --idle DURATION\n"
    "ends a session without activity (default 15m); --host-name NAME (repeatable) is a name by\n"
    "which the operators reach the server, besides its addresses. Logins, failed logins and\n"
    "logouts are told on standard error.\n";

base::Result<TeamConsole> listenTeam(const Args& a, const std::string& address,
                                     unsigned short port,
                                     const std::optional<std::string>& historyFile) {
  if (!historyFile) return base::Error("--team keeps its operators in the history file, which is off");
  TeamConsole t;
  auto store = control::SqliteOperatorStore::open(*historyFile);
  if (!store) return base::errorf("operators: %w", store.error());
  t.store = std::move(*store);
  auto ops = t.store->list();
  if (!ops) return base::errorf("operators: %w", ops.error());
  if (ops->empty()) {
    return base::Error("no operators yet: add the first admin with tova-ctl operator add NAME --role admin");
  }
  console::TeamOptions o;
  o.address = address;
  o.port = port;
  if (auto it = a.flags.find("cert"); it != a.flags.end()) o.certFile = it->second;
  if (auto it = a.flags.find("cert-key"); it != a.flags.end()) o.keyFile = it->second;
  if (auto it = a.flags.find("idle"); it != a.flags.end()) {
    auto s = control::parseDuration(it->second);
    if (!s || *s <= 0) return base::errorf("--idle %q: a duration such as 15m", it->second);
    o.idle = std::chrono::seconds(*s);
  }
  for (auto [it, end] = a.flags.equal_range("host-name"); it != end; ++it) {
    o.hostNames.push_back(it->second);
  }
  o.store = t.store.get();
  t.audit = std::make_unique<AuditLog>(a.settings);
  o.audit = [audit = t.audit.get()](const console::AuditEvent& e) {
    say("team console: " + e.kind + " " + base::zeigeWort(e.name) + " from " + e.address +
        (e.detail.empty() ? std::string() : " (" + base::zeigeZeile(e.detail) + ")"));
    // An admin's change of an operator: the admin acts ("by NAME"), the operator is the target.
    const bool change = e.kind.starts_with("operator ") && e.detail.starts_with("by ");
    audit->recordAs(change ? e.detail.substr(3) : e.name, e.address, auditActionOf(e.kind),
                    e.name, change ? std::string() : e.kind + (e.detail.empty() ? "" : ": " + e.detail));
  };
  auto server = console::TeamServer::listen(std::move(o));
  if (!server) return server.error();
  t.server = std::move(*server);
  t.plain = !t.server->tls();
  return t;
}

}  // namespace ctl
