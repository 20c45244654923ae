// `tova-ctl operator`: the operators of the team console, managed on the command line (the
// first admin is made here).
#pragma once

#include <string>
#include <vector>

namespace ctl {

// tova-ctl operator add|list|remove|passwd|reset-2fa ...; returns the exit code.
int cmdOperator(const std::vector<std::string>& argv);

}  // namespace ctl
