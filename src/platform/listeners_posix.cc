#include "platform/listeners.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace platform {
namespace {

// The socket inodes of listening sockets on port, from /proc/net/tcp and tcp6.
std::set<std::string> listeningInodes(int port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      if (state != "0A") continue;  // LISTEN
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      int p = 0;
      std::from_chars(local.data() + colon + 1, local.data() + local.size(), p, 16);
      if (p == port) out.insert("socket:[" + inode + "]");
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> fileLimitOfListener(int port) {
  const std::set<std::string> inodes = listeningInodes(port);
  if (inodes.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    bool found = false;
    std::error_code fdEc;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      std::error_code linkEc;
      const fs::path target = fs::read_symlink(fd.path(), linkEc);
      if (!linkEc && inodes.count(target.string()) > 0) {
        found = true;
        break;
      }
    }
    if (!found) continue;
    std::ifstream limits(proc.path() / "limits");
    std::string line;
    while (std::getline(limits, line)) {
      if (line.rfind("Max open files", 0) != 0) continue;
      std::istringstream fields(line.substr(14));
      std::string soft;
      fields >> soft;
      if (soft == "unlimited") return UINT64_MAX;
      std::uint64_t v = 0;
      std::from_chars(soft.data(), soft.data() + soft.size(), v);
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace platform
