#include "control/provision.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/format.h"
#include "base/render.h"
#include "control/code_sessions.h"
#include "control/duration.h"
#include "proto/proto.h"

namespace control {

std::string agentRoleName(std::string_view agent) {
  return "tova-agent-" + std::string(agent);
}

std::vector<DynsecAcl> agentAcls(std::string_view prefix, std::string_view agent) {
  // The plugin consults a role's entries from the highest priority down and stops at the first
  // match: the allowances first, then a refusal of everything else, so that a broker whose
  // defaults allow more still gives an agent account nothing beyond its own topics.
  return {
      {"subscribeLiteral", proto::TopicCmd(prefix, agent), true, 1},
      {"publishClientReceive", proto::TopicCmd(prefix, agent), true, 1},
      {"publishClientSend", proto::TopicStatus(prefix, agent), true, 1},
      {"publishClientSend", proto::TopicRes(prefix, agent), true, 1},
      {"subscribePattern", "#", false, 0},
      {"publishClientReceive", "#", false, 0},
      {"publishClientSend", "#", false, 0},
  };
}

base::Status addAgent(DynsecApi& api, std::string_view prefix, const std::string& name,
                      const std::string& password, const std::string& textname) {
  if (auto s = proto::CheckAgentID(name); !s) return base::wrap("agent name: %w", s.error());
  const std::string role = agentRoleName(name);
  if (auto s = api.createRole(role, agentAcls(prefix, name)); !s) {
    return base::Error(name + ": " + s.error().text(), s.error());
  }
  base::Status made = api.createClient(name, password, role, textname);
  if (made) return {};
  // The role is ours (made just now) and must not outlive the account it was made for. When the
  // answer to createClient was lost, the account may exist after all: one holding our new role
  // can only be ours, so it goes too.
  std::string undo;
  if (!base::is(made.error(), kErrDynsecExists)) {
    auto existing = api.getClient(name);
    if (existing && *existing &&
        std::find((*existing)->roles.begin(), (*existing)->roles.end(), role) !=
            (*existing)->roles.end()) {
      if (auto s = api.deleteClient(name); !s) undo += "; " + s.error().text();
    }
  }
  if (auto s = api.deleteRole(role); !s) {
    undo += "; " + s.error().text();
  }
  if (!undo.empty()) {
    return base::Error(base::format("%s; undoing it failed too, delete role %s and account %s "
                                    "by hand%s",
                                    made.error().text(), role, name, undo),
                       made.error());
  }
  return base::Error(name + ": " + made.error().text() + " (role " + role + " deleted again)",
                     made.error());
}

const base::Error kErrNotOurs("not an account made by tova-ctl");

base::Status removeAgent(DynsecApi& api, const std::string& name) {
  const std::string role = agentRoleName(name);
  // Only an account this tool made for an agent or a code is deleted: it holds the role made
  // for it and nothing else. Any other account (the plugin's administrator, an observer) stays,
  // whatever name the operator typed.
  auto existing = api.getClient(name);
  if (!existing) return existing.error();
  if (*existing && (*existing)->roles != std::vector<std::string>{role}) {
    const std::vector<std::string>& roles = (*existing)->roles;
    std::string held;
    for (const std::string& r : roles) held += (held.empty() ? "" : ", ") + base::zeigeWort(r);
    const bool hasOurs = std::find(roles.begin(), roles.end(), role) != roles.end();
    return base::Error(
        base::format("%s is left alone: it is not an account that tova-ctl made for an agent or "
                     "a session code (%s; such an account holds the role %s and no other)",
                     base::zeigeWort(name),
                     hasOurs      ? "it holds other roles too: " + held
                     : held.empty() ? std::string("it holds no role")
                                    : "its roles: " + held,
                     base::zeigeWort(role)),
        kErrNotOurs);
  }
  // The account first: deleting it disconnects the agent at once. An account that is not there
  // is not asked for, so that one made in the meantime is not deleted unchecked.
  base::Status client = *existing ? api.deleteClient(name)
                                  : base::Status(base::Error("no such account", kErrDynsecNotFound));
  base::Status role_ = api.deleteRole(role);
  const bool clientGone = client || base::is(client.error(), kErrDynsecNotFound);
  const bool roleGone = role_ || base::is(role_.error(), kErrDynsecNotFound);
  if (!client && !role_ && clientGone && roleGone) {
    return base::Error(base::format("no account %s and no role %s on the broker (%s; %s)", name,
                                    role, client.error().text(), role_.error().text()),
                       kErrDynsecNotFound);
  }
  if (!clientGone) return client.error();
  if (!roleGone) return role_.error();
  return {};
}

base::Result<BrokerListing> listAccounts(DynsecApi& api, CodeBook& book) {
  auto clients = api.listClients();
  if (!clients) return clients.error();
  std::map<std::string, std::int64_t> expiry;
  if (auto codes = book.codes(); codes) {
    for (const CodeAccount& c : *codes) expiry[c.account] = c.expires;
  } else {
    return codes.error();
  }
  BrokerListing out;
  for (const DynsecAccount& a : *clients) {
    const std::string role = agentRoleName(a.username);
    if (std::find(a.roles.begin(), a.roles.end(), role) == a.roles.end()) continue;
    const auto known = expiry.find(a.username);
    if (a.textname == kCodeTextname || known != expiry.end()) {
      out.codes.push_back({a.username, known == expiry.end() ? 0 : known->second});
    } else {
      out.agents.push_back(a.username);
    }
  }
  std::sort(out.agents.begin(), out.agents.end());
  std::sort(out.codes.begin(), out.codes.end(),
            [](const ListedCode& x, const ListedCode& y) { return x.account < y.account; });
  return out;
}

base::Result<ProvisionedCode> provisionCode(DynsecApi& api, CodeBook& book, std::string_view prefix,
                                            std::int64_t now, std::int64_t ttlSeconds,
                                            const std::function<std::string()>& makeCode,
                                            const std::string& note) {
  // 32^4 account names: a clash is rare, several in a row mean something else is wrong.
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    ProvisionedCode pc;
    pc.code = makeCode();
    pc.account = proto::CodeAccount(pc.code);
    pc.expires = now + ttlSeconds;
    base::Status made = addAgent(api, prefix, pc.account, pc.code, kCodeTextname);
    if (!made) {
      // An account of that name is in use: two sessions must never share one. A new code.
      if (base::is(made.error(), kErrDynsecExists)) continue;
      return made.error();
    }
    CodeAccount kept{pc.account, now, pc.expires};
    kept.note = note;
    if (auto s = book.remember(kept); !s) {
      base::Status undone = removeAgent(api, pc.account);
      return base::Error(
          base::format("the code's expiry could not be recorded (%s); %s", s.error().text(),
                       undone ? "its account was deleted again"
                              : "deleting its account failed too: " + undone.error().text()),
          s.error());
    }
    return pc;
  }
  return base::errorf("%d session codes in a row found their account taken on the broker", kTries);
}

base::Status revokeCode(DynsecApi& api, CodeBook& book, const std::string& account,
                        const StatusClearer& clear) {
  base::Status removed = removeAgent(api, account);
  // An account that is gone from the broker is also gone from the book, once no status of it
  // is left behind.
  if (!removed && !base::is(removed.error(), kErrDynsecNotFound)) return removed;
  if (clear) {
    if (base::Status cleared = clear(account); !cleared) {
      return base::wrap(removed ? "the account was deleted, but %w" : "%w", cleared.error());
    }
  }
  base::Status forgotten = book.forget(account);
  if (!removed) return removed;
  if (!forgotten)
    return base::wrap("the account was deleted, but the code book: %w", forgotten.error());
  return {};
}

SweepReport sweepCodes(DynsecApi& api, CodeBook& book, std::int64_t now,
                       const std::map<std::string, proto::Status>& statuses,
                       const StatusClearer& clear) {
  SweepReport report;
  auto codes = book.codes();
  if (!codes) {
    report.errors.push_back(codes.error());
    return report;
  }
  for (const CodeAccount& c : *codes) {
    const auto status = statuses.find(c.account);
    const bool ended =
        status != statuses.end() && codeStep(c, status->second) == CodeStep::kEnded;
    if (c.expires > now && !ended) continue;
    base::Status revoked = revokeCode(api, book, c.account, clear);
    if (!revoked && !base::is(revoked.error(), kErrDynsecNotFound)) {
      report.errors.push_back(base::wrap(c.account + ": %w", revoked.error()));
      continue;
    }
    (c.expires > now ? report.ended : report.deleted).push_back(c.account);
  }
  return report;
}

base::Result<std::int64_t> parseCodeTtl(std::string_view text) {
  std::int64_t seconds = 0;
  // A bare number is seconds.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) {
    const std::optional<std::int64_t> d = parseDuration(text);
    if (!d) return base::errorf("bad duration %q (numbers with units s, m, h, d, w)", text);
    seconds = *d;
  }
  if (seconds <= 0) return base::errorf("duration %q is not positive", text);
  return seconds;
}

}  // namespace control
