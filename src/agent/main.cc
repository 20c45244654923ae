// tova-agent: the remote-assistance agent. Everything it shows goes to standard error.
#include <string>
#include <vector>

#include "agent/session.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "platform/sysinfo.h"

int main(int argc, char** argv) {
  platform::prepareSignals();
  platform::installConsole();
  return tova::agentMain(platform::programArguments(argc, argv));
}
