#include "ctl/cli.h"

#include <cstdio>
#include <ctime>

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
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[32] = "?";
  if (localtime_r(&t, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace ctl
