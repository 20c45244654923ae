// Facts of the operating system that the agent reports or reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace platform {

// The account the agent runs under (Windows: domain\user); empty when it cannot be read.
std::optional<std::string> userName();
// The DNS host name; empty when it cannot be read.
std::optional<std::string> hostName();
std::int64_t processId();
// The value of an environment variable, if set.
std::optional<std::string> getEnv(const char* name);
// The whole content of a file; the error names the path and the system's reason.
base::Result<std::string> readFile(const std::string& path);

// The operating system and processor the program is built for ("linux"/"windows", "amd64").
const char* osName();
const char* archName();

}  // namespace platform
