// What the operating system knows of a server process on this machine.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// The soft limit of open files of the process that listens on TCP port (any local address);
// nullopt when no such process is found here (another machine, no /proc, not allowed to look).
std::optional<std::uint64_t> fileLimitOfListener(int port);

}  // namespace platform
