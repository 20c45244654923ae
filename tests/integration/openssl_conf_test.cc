// An OpenSSL configuration that holds TLS at 1.1, which the broker does not speak, named by
// OPENSSL_CONF: openssl's own client obeys it and cannot connect, the agent and tova-ctl read no
// configuration and connect over TLS all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

TEST(OpenSslConfig, PlantedConfigurationChangesNothing) {
  Mosquitto broker;
  Signer signer;
  TempDir tmp;
  const std::filesystem::path conf = tmp.path() / "openssl.cnf";
  writeFile(conf,
            "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
            "[tls]\nMaxProtocol = TLSv1.1\n");
  const std::string url = broker.url(Transport::tls);
  const std::string hostPort = url.substr(url.find("://") + 3);

  // The file acts on a program that loads the configuration.
  ChildProcess control("/usr/bin/openssl",
                       {.args = {"s_client", "-connect", hostPort, "-CAfile",
                                 broker.caFile().string(), "-brief"},
                        .env = {{"OPENSSL_CONF", conf.string()}, {"PATH", "/usr/bin:/bin"}}});
  control.closeStdin();
  EXPECT_NE(control.waitExit(30s), 0) << control.describe();

  auto env = agentEnv(broker, Transport::tls, signer);
  env["TOVA_USER"] = "pc-conf";
  env["OPENSSL_CONF"] = conf.string();
  ChildProcess agent(agentPath(), {.env = env});
  ASSERT_TRUE(agent.waitForLine("verbunden und bereit", 15s)) << agent.describe();

  ChildProcess ctl(TOVA_CTL_PATH, {.args = {"status", "pc-conf"},
                                   .env = {{"TOVA_CTL_BROKER", url},
                                           {"TOVA_CTL_CA", broker.caFile().string()},
                                           {"TOVA_CTL_HISTORY", "off"},
                                           {"OPENSSL_CONF", conf.string()}}});
  EXPECT_EQ(ctl.waitExit(30s), 0) << ctl.describe();
  EXPECT_NE(ctl.text(Stream::out).find("pc-conf"), std::string::npos) << ctl.describe();
}

}  // namespace
}  // namespace itest
