// The local system log, for handing records to what collects them (a SIEM behind the system's
// log daemon).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// Where the system log daemon takes messages on this system.
inline constexpr const char* kSyslogSocket = "/dev/log";

// Sends one message to the local system log as the security facility's notice (authpriv.notice),
// in the form the C library's syslog writes: "<85>Mmm dd hh:mm:ss TAG[PID]: MESSAGE". socket is
// the log daemon's socket (kSyslogSocket unless a test names its own). message must be one line.
// Windows has no such log: the error says so.
base::Status sendSyslog(std::string_view tag, std::string_view message,
                        const std::string& socket = kSyslogSocket);

}  // namespace platform
