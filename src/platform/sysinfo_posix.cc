#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/posix_util.h"
#include "platform/sysinfo.h"

namespace platform {

namespace {

// The password database entry of the effective user: login name and GECOS field.
struct Account {
  std::string login, gecos;
};

std::optional<Account> account() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_name != nullptr && *found->pw_name != '\0') {
      return Account{found->pw_name, found->pw_gecos != nullptr ? found->pw_gecos : ""};
    }
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> userName() {
  if (auto a = account()) return a->login;
  auto user = getEnv("USER");
  if (user && !user->empty()) return user;
  return std::nullopt;
}

std::optional<std::string> userFullName() {
  if (auto a = account()) {
    std::string name = posix::gecosFullName(a->gecos, a->login);
    if (!name.empty()) return name;
  }
  return userName();
}

std::optional<std::string> hostName() {
  char buf[256] = "";
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

std::int64_t processId() { return ::getpid(); }

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::optional<std::string> getEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::vector<std::string>> systemRootCertificates() { return std::nullopt; }

const char* osName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unix";
#endif
}

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace platform
