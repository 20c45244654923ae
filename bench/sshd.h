// A throwaway sshd for the benchmarks' ssh and scp references: its own host and user keys and
// configuration in a temporary directory, on a free loopback port, started as a child and stopped
// by its pid, with a master connection up before anything is timed.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"

namespace bench {

using namespace std::chrono_literals;

// A loopback TCP port nobody listens on right now.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool run(const std::filesystem::path& program, std::vector<std::string> args,
         std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}}) {
  itest::ChildProcess p(program, {.args = std::move(args), .env = std::move(env)});
  return p.waitExit(30s) == 0;
}

// A throwaway sshd on a free loopback port, and the ssh command line that reaches it over a
// master connection. Empty reason() when it runs.
class Sshd {
 public:
  Sshd() {
    const std::filesystem::path sshd = "/usr/sbin/sshd";
    if (!std::filesystem::exists(sshd) || !std::filesystem::exists("/usr/bin/ssh")) {
      reason_ = "sshd or ssh not installed (openssh-server, openssh-client)";
      return;
    }
    const auto& d = dir_.path();
    if (!run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (d / "host").string()}) ||
        !run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (d / "user").string()})) {
      reason_ = "ssh-keygen failed";
      return;
    }
    std::filesystem::copy_file(d / "user.pub", d / "authorized_keys");
    port_ = freePort();
    const char* user = std::getenv("USER");
    user_ = user != nullptr && *user != '\0' ? user : (getuid() == 0 ? "root" : "");
    itest::writeFile(d / "sshd_config",
                     "Port " + std::to_string(port_) +
                         "\nListenAddress 127.0.0.1\nHostKey " + (d / "host").string() +
                         "\nAuthorizedKeysFile " + (d / "authorized_keys").string() +
                         "\nPidFile " + (d / "sshd.pid").string() +
                         "\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                         // bash started by sshd reads ~/.bashrc only as the outermost shell:
                         // the account's own start-up files are not ssh's cost.
                         "SetEnv SHLVL=1\n");
    // sshd insists on its privilege separation directory; the package makes it only when its
    // service starts.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    daemon_ = std::make_unique<itest::ChildProcess>(
        sshd, itest::ProcessOptions{.args = {"-D", "-e", "-f", (d / "sshd_config").string()},
                                    .env = {{"PATH", "/usr/bin:/bin"}}});
    if (!daemon_->waitForLine("Server listening", 10s)) {
      reason_ = "sshd did not start: " + daemon_->describe().substr(0, 300);
      return;
    }
    // The master connection, a child of ours in the foreground, up before anything is timed.
    std::vector<std::string> masterArgs = common();
    masterArgs.insert(masterArgs.begin(), {"-M", "-N"});
    masterArgs.push_back(target());
    master_ = std::make_unique<itest::ChildProcess>(
        "/usr/bin/ssh", itest::ProcessOptions{.args = masterArgs, .env = {{"PATH", "/usr/bin:/bin"}}});
    std::vector<std::string> check = common();
    check.insert(check.begin(), {"-O", "check"});
    check.push_back(target());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!run("/usr/bin/ssh", check)) {
      if (std::chrono::steady_clock::now() > deadline || master_->exited()) {
        reason_ = "ssh master connection failed: " + master_->describe().substr(0, 300);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Sshd() {
    if (master_) {
      master_->sendSignal(SIGTERM);
      master_->waitExit(10s);
    }
    if (daemon_) {
      daemon_->sendSignal(SIGTERM);
      daemon_->waitExit(10s);
    }
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  const std::string& reason() const { return reason_; }
  std::vector<std::string> command(const std::string& program) const {
    std::vector<std::string> args = common();
    args.push_back(target());
    args.push_back(program);
    return args;
  }
  // scp's arguments that copy local to remote on this server, over the master connection.
  std::vector<std::string> scp(const std::string& local, const std::string& remote) const {
    std::vector<std::string> args = common();
    const auto port = std::find(args.begin(), args.end(), "-p");
    if (port != args.end()) *port = "-P";  // scp's spelling of the port option
    // The scp protocol itself: this sshd has no sftp subsystem, which scp uses by default.
    args.insert(args.begin(), "-O");
    args.push_back(local);
    args.push_back(target() + ":" + remote);
    return args;
  }

 private:
  std::vector<std::string> common() const {
    const auto& d = dir_.path();
    return {"-F", "/dev/null", "-o", "ControlPath=" + (d / "cm").string(),
            "-o", "ControlMaster=auto",
            "-o", "UserKnownHostsFile=" + (d / "known_hosts").string(),
            "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes",
            "-o", "LogLevel=ERROR", "-i", (d / "user").string(),
            "-p", std::to_string(port_)};
  }
  std::string target() const { return user_ + "@127.0.0.1"; }

  itest::TempDir dir_;
  std::unique_ptr<itest::ChildProcess> daemon_;
  std::unique_ptr<itest::ChildProcess> master_;
  std::string reason_;
  std::string user_;
  int port_ = -1;
};

}  // namespace bench
