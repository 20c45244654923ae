// Agent and session-code accounts on a broker with the dynamic-security plugin: what each may do,
// how they are made and removed, and the bookkeeping of codes that expire.
//
// An agent account NAME gets a role of its own, "tova-agent-NAME", that allows exactly what an
// agent does: subscribe to and receive <prefix>/NAME/cmd, publish <prefix>/NAME/status and
// <prefix>/NAME/res. Everything else is refused by the role itself, whatever the broker's
// defaults say. A session code's account ("s-xxxx") is an agent account of that name, since an
// attended agent takes its account name as its agent name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/dynsec.h"
#include "control/record.h"

namespace control {

// What the account's description says it was made for; listing tells the two kinds apart by it.
inline constexpr const char* kAgentTextname = "tova agent";
inline constexpr const char* kCodeTextname = "tova session code";

std::string agentRoleName(std::string_view agent);
std::vector<DynsecAcl> agentAcls(std::string_view prefix, std::string_view agent);

// Makes the role, then the account holding it. When a step fails, what was made before is
// deleted again and the error says so; an account or role of that name that existed before is
// never touched (the error then has kErrDynsecExists as its cause).
base::Status addAgent(DynsecApi& api, std::string_view prefix, const std::string& name,
                      const std::string& password, const std::string& textname = kAgentTextname);

// The cause of a refusal to delete an account that this tool did not make for an agent or a code.
extern const base::Error kErrNotOurs;

// Deletes the account (the broker disconnects it) and then its role. Succeeds when either was
// there; an error with kErrDynsecNotFound as cause when neither was. An account that does not
// hold exactly the role agentRoleName(name) is refused (kErrNotOurs) and nothing is deleted.
base::Status removeAgent(DynsecApi& api, const std::string& name);

struct ListedCode {
  std::string account;
  std::int64_t expires = 0;  // Unix seconds; 0 when the code book does not know the account
};
struct BrokerListing {
  std::vector<std::string> agents;  // sorted
  std::vector<ListedCode> codes;    // sorted by account
};
// The broker's accounts that hold the agent role made for them, split into agents and session
// codes; a code's expiry comes from the book.
base::Result<BrokerListing> listAccounts(DynsecApi& api, CodeBook& book);

struct ProvisionedCode {
  std::string code;     // the twelve characters
  std::string account;  // "s-xxxx"
  std::int64_t expires = 0;
};
// Makes a code with makeCode (until one whose account is free, a few tries), its account with
// the code as password, and records it in the book. A book that cannot record it gets the
// account deleted again: a code that no sweep would find must not stay open.
// note says for whom it is (kept in the book as typed).
base::Result<ProvisionedCode> provisionCode(DynsecApi& api, CodeBook& book, std::string_view prefix,
                                            std::int64_t now, std::int64_t ttlSeconds,
                                            const std::function<std::string()>& makeCode,
                                            const std::string& note = {});

// Clears the retained status of an account's status topic (see clearStatus).
using StatusClearer = std::function<base::Status(const std::string& account)>;

// Deletes a code's account, then clears its retained status (with clear, when given), and
// forgets it. A status that could not be cleared keeps the code in the book, so that a later
// revoke or sweep clears it (the account being gone by then).
base::Status revokeCode(DynsecApi& api, CodeBook& book, const std::string& account,
                        const StatusClearer& clear = {});

struct SweepReport {
  std::vector<std::string> deleted;  // expired accounts deleted (or already gone) and forgotten
  std::vector<std::string> ended;    // the same for accounts whose session had ended
  std::vector<base::Error> errors;   // one per account that stays
};
// Revokes every code account whose expiry is at or before now, and every one whose retained
// status (statuses: by account, as read from the broker) says that its session ended.
SweepReport sweepCodes(DynsecApi& api, CodeBook& book, std::int64_t now,
                       const std::map<std::string, proto::Status>& statuses = {},
                       const StatusClearer& clear = {});

// Parses "90s", "45m", "2h", "1d" or combinations such as "1h30m"; plain digits are seconds.
base::Result<std::int64_t> parseCodeTtl(std::string_view text);

}  // namespace control
