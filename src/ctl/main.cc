// tova-ctl: the operator's side. Makes the signing key, signs and runs commands on an agent,
// lists the agents' retained status, and makes session codes.
#include <cstdio>
#include <string>
#include <vector>

#include "ctl/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ctl::dispatch(args);
}
