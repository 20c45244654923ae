// What many integration tests need alike: the agent's ready line, a free loopback port, and the
// set-up of a broker with an agent that trusts a key pair made by tova-ctl.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent_process.h"
#include "broker_fixture.h"

namespace itest {

// The console line of an agent that is connected and listens for commands.
inline const std::string kReadyLine =
    "verbunden und bereit -- warte auf Befehle (Strg-C beendet die Sitzung)";

class Signer;

// The agent logged in unattended as name with the password pass over tcp, trusting signer's
// key; started, not waited for.
std::unique_ptr<ChildProcess> launchAgent(const Mosquitto& broker, const Signer& signer,
                                          const std::string& name, const std::string& pass);
// Waits for the agent's ready line; throws with the agent's description when it does not come.
void awaitReady(ChildProcess& agent, Duration timeout);

// A TCP port on 127.0.0.1 that nothing listens on (bound once and let go).
int freePort();

// A mosquitto, a key pair from "tova-ctl keygen" and an agent named agentName that trusts its
// public key, connected over tcp. start() reports failures as test failures (in a
// SetUpTestSuite, ASSERT_* there ends the suite's set-up).
struct KeyedAgent {
  void start(const std::filesystem::path& ctl, const std::string& agentName);
  // The agent first, then the keys and the broker.
  void stop();
  std::filesystem::path privateKey() const { return keys->path() / "tova-ctl.key"; }

  std::unique_ptr<Mosquitto> broker;
  std::unique_ptr<TempDir> keys;
  std::unique_ptr<ChildProcess> agent;
};

}  // namespace itest
