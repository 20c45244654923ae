#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <ctime>

#include "base/format.h"
#include "platform/posix_util.h"
#include "platform/syslog.h"

namespace platform {
namespace {

constexpr int kAuthPrivNotice = 10 * 8 + 5;

// The socket of the log daemon, connected; SOCK_DGRAM as most daemons listen, SOCK_STREAM for
// those that do not.
base::Result<posix::UniqueFd> connectLog(const std::string& path, bool& stream) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::errorf("syslog: socket path %q is too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int err = 0;
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    posix::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return base::errorf("syslog: socket: %s", posix::errnoText(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      stream = type == SOCK_STREAM;
      return fd;
    }
    err = errno;
    if (err != EPROTOTYPE) break;
  }
  return base::errorf("syslog: %s: %s", path, posix::errnoText(err));
}

}  // namespace

base::Status sendSyslog(std::string_view tag, std::string_view message, const std::string& socket) {
  bool stream = false;
  auto fd = connectLog(socket, stream);
  if (!fd) return fd.error();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32] = "";
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string line = base::format("<%d>%s %s[%d]: ", kAuthPrivNotice, stamp, tag,
                                  static_cast<std::int64_t>(::getpid()));
  line.append(message);
  if (stream) line += '\n';
  const ssize_t n = ::send(fd->get(), line.data(), line.size(), MSG_NOSIGNAL);
  if (n < 0) return base::errorf("syslog: %s: %s", socket, posix::errnoText(errno));
  if (static_cast<std::size_t>(n) != line.size()) return base::errorf("syslog: %s: cut short", socket);
  return {};
}

}  // namespace platform
