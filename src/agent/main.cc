// tova-agent: the remote-assistance agent. Everything it shows goes to standard error.
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "agent/buildinfo.h"
#include "agent/echo.h"
#include "agent/session.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "platform/sysinfo.h"

namespace {

// The window's title, so that the person finds it in the task bar: what it is, and for whom.
std::string windowTitle() {
  std::string title = "Fernhilfe";
  if (!tova::operatorName.empty()) {
    title += " \u2013 ";
    title += tova::operatorName;
  }
  return title;
}

}  // namespace

int main(int argc, char** argv) {
  // No OpenSSL configuration file is ever read: its default place is a directory of the machine
  // that built the library, and a file planted there would change the agent's TLS. Asked first,
  // before anything else initialises the library.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  platform::prepareSignals();
  platform::installConsole();
  platform::startConsoleSession(windowTitle());
  // No line waits for the console window: a writer of its own shows them in order.
  tova::queueConsole();
  return tova::agentMain(platform::programArguments(argc, argv));
}
