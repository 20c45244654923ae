// What every subcommand of tova-ctl says and shows the same way.
#pragma once

#include <cstdint>
#include <string>

namespace ctl {

// One line on standard error, "tova-ctl: " in front.
void say(const std::string& text);

// Asked-for help (problem empty) goes to standard output and exits 0; help after a mistake goes
// to standard error after the problem and exits with kExitUsage.
int usage(const char* help, const std::string& problem);

// A Unix time in seconds as local time, "2026-12-16 18:40:00".
std::string localTime(std::int64_t seconds);

}  // namespace ctl
