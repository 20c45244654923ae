// `tova-ctl run` on several agents: targets by name, by pattern or all online; every output line
// with the agent's name in front (or into a file per agent and stream), then a summary table.
#pragma once

#include <string>
#include <vector>

#include "control/fanout.h"
#include "mqtt/client.h"
#include "proto/proto.h"

namespace ctl {

struct ManyTargets {
  std::vector<std::string> targets;  // names and patterns as given
  bool all = false;                  // every agent online
  std::vector<std::string> known;    // agents whose status topics are asked for by name too
  std::string outDir;                // not empty: output into DIR/<agent>.stdout and .stderr
  bool raw = false;                  // terminal output unrendered
};

// Finds the agents, runs cmd on them and prints; returns the exit code (0 every agent exited 0,
// 1 some did not, 125 none answered, 2 a pattern matched no online agent, 126 broker).
int runMany(mqtt::Client& client, const proto::Command& cmd, const ManyTargets& many,
            control::FanoutSettings fs);

}  // namespace ctl
