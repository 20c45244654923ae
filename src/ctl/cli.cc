#include "ctl/cli.h"

#include <cstdio>
#include <ctime>

#include "control/report.h"
#include "ctl/commands.h"

namespace ctl {

void say(const std::string& text) {
  const std::string line = "tova-ctl: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int usage(const char* help, const std::string& problem) {
  if (problem.empty()) {
    std::fputs(help, stdout);
    return 0;
  }
  say(problem);
  std::fputs(help, stderr);
  return kExitUsage;
}

std::string localTime(std::int64_t seconds) {
  return control::localTime(seconds);
}

}  // namespace ctl
