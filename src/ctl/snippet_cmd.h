// tova-ctl's snippet library: the `snippet` subcommand, and `run --snippet`, which turns a
// snippet into each agent's argument list before the run goes on as any other.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/fanout.h"
#include "control/snippet.h"
#include "ctl/options.h"
#include "ctl/run_many.h"
#include "mqtt/client.h"
#include "proto/proto.h"

namespace ctl {

// tova-ctl snippet list | show NAME | add ... | remove NAME [--os OS]
int cmdSnippet(const std::vector<std::string>& argv);

// `run --snippet NAME KEY=VALUE... TARGET...`: the snippet from the history file, the values
// (the arguments with "="), the targets (the others).
struct SnippetRun {
  control::Snippet snippet;
  std::map<std::string, std::string> values;
  std::vector<std::string> targets;
};
base::Result<SnippetRun> snippetRunArgs(const Args& a);

// Finds the targets' statuses and gives each agent the snippet's argument list for its OS
// (fs.argv, and cmd.Argv for the first); patterns and --all become the online agents they
// name, so that the run goes to exactly these. An agent without a status, without a variant
// for its OS, or a value that cannot be placed stops the whole run before anything is sent;
// the error names the agent.
base::Status resolveSnippetRun(mqtt::Client& client, const SnippetRun& run, ManyTargets& many,
                               proto::Command& cmd, control::FanoutSettings& fs);

}  // namespace ctl
