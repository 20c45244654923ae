#include "ctl/audit_cmd.h"

#include <cstdio>
#include <filesystem>

#include "base/format.h"
#include "base/render.h"
#include "control/history.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/history_cmd_report.h"
#include "platform/syslog.h"

namespace ctl {
namespace {

constexpr const char* kAuditHelp =
    "usage: tova-ctl audit export --since WHEN [--until WHEN] --format json [--syslog]\n"
    "\n"
    "The record of what operators did, kept in the history file (--history): each run, stop,\n"
    "input, file fetched or written, session code made or revoked, change of an operator, and\n"
    "the team console's logins and logouts, with the operator's name (--by), the address they\n"
    "acted from (\"local\" for this command line) and the time. export writes the events from\n"
    "--since up to --until (WHEN a duration ago such as 2h or 7d, or a local date and time such as\n"
    "2027-01-05 or 2027-01-05T14:30), oldest first, as JSON lines: time (UTC), timeMs, operator,\n"
    "address, action, target, detail. With --syslog (or TOVA_CTL_SYSLOG=1, or \"syslog = 1\" in\n"
    "the settings file) every event recorded is also sent to the local system log\n"
    "(authpriv.notice), and export sends the events it writes there too. Passwords, second-factor\n"
    "secrets, session codes, typed input and secret environment values are never recorded.\n";

}  // namespace

AuditLog::AuditLog(const Settings& s) : AuditLog(s, true) {}

AuditLog::AuditLog(const Settings& s, bool historyOpen) : by_(s.by) {
  const std::optional<std::string> file = historyPath(s);
  if (!file) return;
  auto a = control::Audit::open(*file, {.syslog = s.syslog, .syslogSocket = {}});
  if (a) {
    audit_ = std::move(*a);
  } else if (historyOpen) {
    warn(a.error());
  }
}

void AuditLog::warn(const base::Error& e) {
  if (warned_.exchange(true)) return;
  say("warning: the audit record is not kept: " + base::zeigeZeile(e.text()));
}

void AuditLog::record(std::string_view action, std::string_view target, std::string detail) {
  recordAs(by_, std::string(control::audit::kLocal), action, target, std::move(detail));
}

void AuditLog::recordAs(std::string who, std::string address, std::string_view action,
                        std::string_view target, std::string detail) {
  if (!audit_) return;
  control::AuditEvent e;
  e.operatorName = std::move(who);
  e.address = std::move(address);
  e.action = std::string(action);
  e.target = std::string(target);
  e.detail = std::move(detail);
  if (base::Status st = audit_->record(std::move(e)); !st) warn(st.error());
}

std::string auditDetail(const proto::Command& cmd) {
  std::string out = base::zeigeArgv(cmd.Argv);
  if (!cmd.Dir.empty()) out += " (in " + base::zeigeWort(cmd.Dir) + ")";
  if (!cmd.Env.empty()) {
    out += " (env";
    for (const auto& [name, value] : cmd.Env) out += " " + base::zeigeWort(name);
    out += ")";
  }
  if (!cmd.Stdin.empty()) out += base::format(" (stdin %d bytes)", static_cast<std::int64_t>(cmd.Stdin.size()));
  return out;
}

std::string auditTargets(const std::vector<std::string>& targets) { return base::zeigeArgv(targets); }

int cmdAudit(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {"since", "until", "format"}, {});
  if (!parsed) return usage(kAuditHelp, parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage(kAuditHelp, "");
  if (a.positional.size() != 1 || a.positional[0] != "export") return usage(kAuditHelp, "need export");
  const auto format = a.flags.find("format");
  if (format == a.flags.end() || format->second != "json") return usage(kAuditHelp, "--format json is needed");
  const std::int64_t now = control::unixMillisNow();
  const auto since = a.flags.find("since");
  if (since == a.flags.end()) return usage(kAuditHelp, "--since is needed");
  const std::optional<std::int64_t> from = parseWhen(since->second, now);
  if (!from) return usage(kAuditHelp, "--since needs a duration such as 2h or 7d, or a date such as 2027-01-05");
  std::int64_t until = 0;
  if (auto it = a.flags.find("until"); it != a.flags.end()) {
    const std::optional<std::int64_t> t = parseWhen(it->second, now);
    if (!t) return usage(kAuditHelp, "--until needs a duration such as 2h or 7d, or a date such as 2027-01-05");
    if (*t <= *from) return usage(kAuditHelp, "--until is not after --since");
    until = *t;
  }
  const std::optional<std::string> file = historyPath(a.settings);
  if (!file) {
    say("no history file (--history off, or no state directory): no audit record");
    return 1;
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(std::u8string(file->begin(), file->end())), ec)) {
    say(base::zeigeZeile(*file) + ": no history yet, and with it no audit record");
    return 1;
  }
  auto audit = control::Audit::open(*file);
  if (!audit) {
    say(base::zeigeZeile(audit.error().text()));
    return 1;
  }
  auto events = (*audit)->query(*from, until);
  if (!events) {
    say(base::zeigeZeile(events.error().text()));
    return 1;
  }
  int code = 0;
  for (const control::AuditEvent& e : *events) {
    const std::string line = control::auditJson(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (a.settings.syslog) {
      if (base::Status st = platform::sendSyslog("tova-ctl", control::auditJson(e)); !st && code == 0) {
        say(base::zeigeZeile(st.error().text()));
        code = 1;
      }
    }
  }
  if (std::fflush(stdout) != 0) return 1;
  return code;
}

}  // namespace ctl
