#include "platform/syslog.h"

namespace platform {

base::Status sendSyslog(std::string_view, std::string_view, const std::string&) {
  return base::Error("syslog is not supported on Windows (there is no local system log to send to)");
}

}  // namespace platform
