#include "ctl/broker_init_cmd.h"

#include "ctl/cli.h"

namespace ctl {

int cmdBrokerCheck(const std::vector<std::string>&) {
  say("broker check: not yet");
  return 1;
}

}  // namespace ctl
