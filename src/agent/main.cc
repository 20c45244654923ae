// tova-agent: the remote-assistance agent. Everything it shows goes to standard error.
#include <string>
#include <vector>

#include "agent/session.h"
#include "platform/console.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  platform::prepareSignals();
  platform::installConsole();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tova::sitzung(args);
}
