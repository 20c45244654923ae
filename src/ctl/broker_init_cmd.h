// `tova-ctl broker init` and `tova-ctl broker check`: a broker deployment written from nothing,
// and a deployment checked against what the control side and its agents need.
#pragma once

#include <string>
#include <vector>

namespace ctl {

// Both return the exit code; argv starts after "init" / "check".
int cmdBrokerInit(const std::vector<std::string>& argv);
int cmdBrokerCheck(const std::vector<std::string>& argv);

}  // namespace ctl
