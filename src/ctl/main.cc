// tova-ctl: the operator's side. Makes the signing key, signs and runs commands on an agent,
// lists the agents' retained status, and makes session codes.
#include <cstdio>
#include <string>
#include <vector>

#include "ctl/commands.h"
#include "platform/console.h"
#include "platform/sysinfo.h"

int main(int argc, char** argv) {
  // A command's output reaches our standard streams byte for byte.
  platform::binaryStandardStreams();
  return ctl::dispatch(platform::programArguments(argc, argv));
}
