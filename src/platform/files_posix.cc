#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/files.h"
#include "platform/posix_util.h"
#include "platform/sysinfo.h"

namespace platform {
namespace {

base::Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errorf("read %s: %s", path, posix::errnoText(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::errorf("open %s: %s", path, posix::errnoText(errno));
  return readAll(fd.get(), path);
}

base::Status writeNewFile(const std::string& path, std::string_view bytes, FileAccess access) {
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0644;
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return base::errorf("%s: %s", path, posix::errnoText(errno));
  // A half-written file would only stand in the way of the next try, so it goes again.
  const auto failed = [&](int err) {
    fd.reset();
    ::unlink(path.c_str());
    return base::errorf("%s: %s", path, posix::errnoText(err));
  };
  // The umask may only have taken bits away; a private file gets its mode exactly.
  if (access == FileAccess::kOwnerOnly && ::fchmod(fd.get(), mode) != 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n == 0 ? EIO : errno);
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return failed(errno);
  return {};
}

base::Result<std::string> readPrivateFile(const std::string& path) {
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::errorf("%s: %s", path, posix::errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::errorf("%s: %s", path, posix::errnoText(errno));
  if ((st.st_mode & 077) != 0) {
    return base::errorf(
        "%s: readable by group or others (mode %s); run: chmod 600 %s", path,
        base::format("0%d%d%d", (st.st_mode >> 6) & 7, (st.st_mode >> 3) & 7, st.st_mode & 7),
        path);
  }
  return readAll(fd.get(), path);
}

base::Result<std::string> readOwnerWritableFile(const std::string& path) {
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::errorf("%s: %s", path, posix::errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::errorf("%s: %s", path, posix::errnoText(errno));
  if ((st.st_mode & 022) != 0) {
    return base::errorf(
        "%s: writable by group or others (mode %s); run: chmod go-w %s", path,
        base::format("0%d%d%d", (st.st_mode >> 6) & 7, (st.st_mode >> 3) & 7, st.st_mode & 7),
        path);
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return base::errorf("%s: owned by another account (uid %d); it could change it", path,
                        static_cast<std::int64_t>(st.st_uid));
  }
  return readAll(fd.get(), path);
}

std::optional<std::string> userConfigDirectory() {
  if (auto xdg = getEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return xdg;
  if (auto home = getEnv("HOME"); home && !home->empty()) return *home + "/.config";
  return std::nullopt;
}

base::Status setOwnerAndMode(const std::string& path, const std::string& user,
                             const std::string& group, int mode) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return base::errorf("no account %s on this machine", user);
  const struct group* gr = ::getgrnam(group.c_str());
  if (gr == nullptr) return base::errorf("no group %s on this machine", group);
  if (::chown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0) {
    return base::errorf("chown %s: %s", path, posix::errnoText(errno));
  }
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return base::errorf("chmod %s: %s", path, posix::errnoText(errno));
  }
  return {};
}

bool mayChangeOwners() {
  return ::geteuid() == 0;
}

std::optional<std::string> userStateDirectory() {
  // A relative XDG_STATE_HOME is invalid and ignored, as the base directory rules say.
  if (auto xdg = getEnv("XDG_STATE_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return xdg;
  if (auto home = getEnv("HOME"); home && !home->empty()) return *home + "/.local/state";
  return std::nullopt;
}

std::optional<std::string> userRuntimeDirectory() {
  if (auto xdg = getEnv("XDG_RUNTIME_DIR"); xdg && !xdg->empty() && (*xdg)[0] == '/') return xdg;
  const std::string dir = "/tmp/tova-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Another user may have made it first, or put a link there.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return dir;
}

}  // namespace platform
