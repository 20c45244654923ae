#include "platform/listeners.h"

namespace platform {

std::optional<std::uint64_t> fileLimitOfListener(int) {
  return std::nullopt;
}

}  // namespace platform
