#include "ctl/operator_cmd.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/render.h"
#include "control/history.h"
#include "control/operator_store.h"
#include "control/password.h"
#include "ctl/audit_cmd.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/options.h"
#include "platform/files.h"
#include "platform/secret_input.h"

namespace ctl {
namespace {

constexpr const char* kOperatorHelp =
    "usage: tova-ctl operator add NAME --role admin|operator|viewer [--agents PATTERN...]\n"
    "                             [--display TEXT] [--password-file FILE]\n"
    "       tova-ctl operator list\n"
    "       tova-ctl operator remove NAME\n"
    "       tova-ctl operator passwd NAME [--password-file FILE]\n"
    "       tova-ctl operator reset-2fa NAME\n"
    "\n"
    "The operators of the team console, kept in the history file (--history FILE or\n"
    "TOVA_CTL_HISTORY; by default tova/history.sqlite in ~/.local/state).\n"
    "\n"
    "A viewer sees agents, runs and the record; an operator also runs, stops, types, moves files\n"
    "and makes session codes on the agents that match their patterns (--agents 'buero-*' kasse;\n"
    "every agent without one); an admin does all of that on every agent and manages operators,\n"
    "codes and broker accounts. NAME is the login (a-z, 0-9, . _ -); --display is the name that\n"
    "the person at the PC sees with every command (default NAME).\n"
    "\n"
    "The password (8 characters at least) is asked for twice on the terminal, without echo, or\n"
    "read from the first line of --password-file FILE (a file only its owner may read); never\n"
    "from the command line. It is stored as an Argon2id hash. The second factor is set up at the\n"
    "first login in the console; reset-2fa removes it and its recovery codes, so that it is set\n"
    "up anew. The last admin cannot be removed or lose the role.\n";

int usage(const std::string& problem) { return ctl::usage(kOperatorHelp, problem); }

int fail(const base::Error& e) {
  say(e.text());
  return 1;
}

base::Result<std::unique_ptr<control::SqliteOperatorStore>> openStore(const Settings& s) {
  const std::optional<std::string> path = historyPath(s);
  if (!path) {
    return base::Error("no file for the operators: the history is off, or no state directory is known");
  }
  return control::SqliteOperatorStore::open(*path);
}

// The new password: from the file's first line, else typed twice on the terminal.
base::Result<control::Secret> newPassword(const Args& a) {
  control::Secret password;
  if (auto it = a.flags.find("password-file"); it != a.flags.end()) {
    auto read = platform::readPrivateFile(it->second);
    if (!read) return read.error();
    std::string text = std::move(*read);
    const std::size_t end = text.find_first_of("\r\n");
    // The rest of the file is wiped with the line.
    std::string line = text.substr(0, end);
    auto taken = control::Secret::take(line);
    OPENSSL_cleanse(text.data(), text.size());
    if (!taken) return base::errorf("%s: the password is %w", it->second, taken.error());
    password = std::move(*taken);
  } else {
    control::Secret again;
    auto first = platform::readSecretLine(
        "Password: ", [&](char c) { return password.push(c); }, [&] { password.pop(); });
    if (!first && base::is(first.error(), platform::kErrNoTerminal)) {
      return base::wrap("%w: give --password-file FILE", first.error());
    }
    if (!first) return first.error();
    auto second = platform::readSecretLine(
        "Again: ", [&](char c) { return again.push(c); }, [&] { again.pop(); });
    if (!second) return second.error();
    if (password.view() != again.view()) return base::Error("the passwords differ");
  }
  if (auto ok = control::acceptablePassword(password); !ok) return ok.error();
  return password;
}

base::Result<std::string> newPasswordHash(const Args& a) {
  auto password = newPassword(a);
  if (!password) return password.error();
  return control::hashPassword(*password);
}

int add(const Args& a, control::OperatorStore& store) {
  if (a.positional.empty()) return usage("add needs NAME");
  control::Operator op;
  op.name = a.positional[0];
  auto role = a.flags.find("role");
  if (role == a.flags.end()) return usage("add needs --role admin|operator|viewer");
  const auto parsed = control::parseRole(role->second);
  if (!parsed) return usage("--role is admin, operator or viewer");
  op.role = *parsed;
  const auto [from, to] = a.flags.equal_range("agents");
  for (auto it = from; it != to; ++it) op.agents.push_back(it->second);
  // The words after NAME are more patterns of --agents.
  if (a.positional.size() > 1) {
    if (from == to) return usage("add takes one NAME; patterns come after --agents");
    op.agents.insert(op.agents.end(), a.positional.begin() + 1, a.positional.end());
  }
  auto display = a.flags.find("display");
  op.displayName = display != a.flags.end() ? display->second : op.name;
  if (auto s = control::validOperatorName(op.name); !s) return usage(s.error().text());
  if (auto s = control::validDisplayName(op.displayName); !s) return usage(s.error().text());
  // Taken names are told before the password is asked for.
  auto existing = store.find(op.name);
  if (!existing) return fail(existing.error());
  if (*existing) return fail(base::errorf("operator %s: %w", op.name, control::kErrOperatorExists));
  auto hash = newPasswordHash(a);
  if (!hash) return fail(hash.error());
  op.passwordHash = std::move(*hash);
  op.createdMs = control::unixMillisNow();
  if (auto s = store.add(op); !s) return fail(s.error());
  std::string detail = "role " + std::string(control::roleName(op.role));
  if (!op.agents.empty()) detail += ", agents " + base::zeigeArgv(op.agents);
  detail += ", display name " + base::zeigeWort(op.displayName);
  AuditLog(a.settings).record(control::audit::kOperatorAdd, op.name, detail);
  std::printf("added %s (%s)\n", op.name.c_str(), std::string(control::roleName(op.role)).c_str());
  return 0;
}

std::string secondFactor(const control::Operator& op) {
  if (op.totpEnabled) return "on";
  if (!op.totpSecret.empty()) return "enrolling";
  return "off";
}

int list(const Args& a, control::OperatorStore& store) {
  if (!a.positional.empty()) return usage("list takes no arguments");
  auto all = store.list();
  if (!all) return fail(all.error());
  std::printf("%-20s %-8s %-9s %-8s %-24s %s\n", "NAME", "ROLE", "2FA", "RECOVERY", "AGENTS",
              "DISPLAY NAME");
  for (const control::Operator& op : *all) {
    std::string agents;
    for (const std::string& p : op.agents) agents += (agents.empty() ? "" : " ") + base::zeigeWort(p);
    if (agents.empty()) agents = op.role == control::Role::kViewer ? "-" : "(all)";
    if (op.role == control::Role::kAdmin) agents = "(all)";
    std::printf("%-20s %-8s %-9s %-8s %-24s %s\n", base::zeigeWort(op.name).c_str(),
                std::string(control::roleName(op.role)).c_str(), secondFactor(op).c_str(),
                std::to_string(op.recoveryHashes.size()).c_str(), agents.c_str(),
                base::zeigeZeile(op.displayName).c_str());
  }
  return 0;
}

base::Result<control::Operator> existing(control::OperatorStore& store, const std::string& name) {
  auto found = store.find(name);
  if (!found) return found.error();
  if (!*found) return base::errorf("operator %s: %w", base::zeigeWort(name), control::kErrNoOperator);
  return std::move(**found);
}

int remove(const Args& a, control::OperatorStore& store) {
  if (a.positional.size() != 1) return usage("remove needs NAME");
  if (auto s = store.remove(a.positional[0]); !s) return fail(s.error());
  AuditLog(a.settings).record(control::audit::kOperatorRemove, a.positional[0]);
  std::printf("removed %s\n", a.positional[0].c_str());
  return 0;
}

int passwd(const Args& a, control::OperatorStore& store) {
  if (a.positional.size() != 1) return usage("passwd needs NAME");
  auto op = existing(store, a.positional[0]);
  if (!op) return fail(op.error());
  auto hash = newPasswordHash(a);
  if (!hash) return fail(hash.error());
  if (auto s = store.setPassword(op->name, *hash); !s) return fail(s.error());
  AuditLog(a.settings).record(control::audit::kOperatorPasswd, op->name);
  std::printf("password of %s changed\n", op->name.c_str());
  return 0;
}

int resetSecondFactor(const Args& a, control::OperatorStore& store) {
  if (a.positional.size() != 1) return usage("reset-2fa needs NAME");
  auto op = existing(store, a.positional[0]);
  if (!op) return fail(op.error());
  if (auto s = store.setSecondFactor(op->name, {}); !s) return fail(s.error());
  AuditLog(a.settings).record(control::audit::kOperatorReset2fa, op->name);
  std::printf("second factor of %s removed; it is set up at the next login\n", op->name.c_str());
  return 0;
}

}  // namespace

int cmdOperator(const std::vector<std::string>& argv) {
  if (argv.empty()) return usage("");
  const std::string& sub = argv[0];
  const std::vector<std::string> rest(argv.begin() + 1, argv.end());
  if (sub == "--help" || sub == "-h" || sub == "help") return usage("");
  auto parsed = parseArgs(rest, {"role", "agents", "display", "password-file"}, {});
  if (!parsed) return usage(parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage("");
  const bool takesPassword = sub == "add" || sub == "passwd";
  if (!takesPassword && a.flags.contains("password-file")) {
    return usage("--password-file is for add and passwd");
  }
  if (sub != "add" && (a.flags.contains("role") || a.flags.contains("agents") ||
                       a.flags.contains("display"))) {
    return usage("--role, --agents and --display are for add");
  }
  if (sub != "add" && sub != "list" && sub != "remove" && sub != "passwd" && sub != "reset-2fa") {
    return usage("unknown operator command " + sub);
  }
  auto store = openStore(a.settings);
  if (!store) return fail(store.error());
  if (sub == "add") return add(a, **store);
  if (sub == "list") return list(a, **store);
  if (sub == "remove") return remove(a, **store);
  if (sub == "passwd") return passwd(a, **store);
  return resetSecondFactor(a, **store);
}

}  // namespace ctl
