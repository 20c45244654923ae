#include "kit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "signer.h"

namespace itest {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> launchAgent(const Mosquitto& broker, const Signer& signer,
                                          const std::string& name, const std::string& pass) {
  ProcessOptions o;
  o.env = agentEnv(broker, Transport::tcp, signer);
  o.env["TOVA_USER"] = name;
  o.env["TOVA_PASS"] = pass;
  return std::make_unique<ChildProcess>(agentPath(), std::move(o));
}

void awaitReady(ChildProcess& agent, Duration timeout) {
  if (!agent.waitForLine(kReadyLine, timeout)) {
    throw std::runtime_error("the agent did not get ready:\n" + agent.describe());
  }
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void KeyedAgent::start(const std::filesystem::path& ctl, const std::string& agentName) {
  broker = std::make_unique<Mosquitto>();
  keys = std::make_unique<TempDir>();
  ChildProcess keygen(ctl, {.args = {"keygen", keys->path().string()}});
  ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
  // The agent trusts the key that tova-ctl made.
  Signer unused;
  auto env = agentEnv(*broker, Transport::tcp, unused);
  env["TOVA_SIGN_PUB"] = (keys->path() / "tova-ctl.pub").string();
  env["TOVA_USER"] = agentName;
  agent = std::make_unique<ChildProcess>(agentPath(), ProcessOptions{.env = env});
  ASSERT_TRUE(agent->waitForLine(kReadyLine, 15s)) << agent->describe();
}

void KeyedAgent::stop() {
  agent.reset();
  keys.reset();
  broker.reset();
}

}  // namespace itest
