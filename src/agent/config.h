// The configuration record of one agent run: environment, first argument, build-time settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tova {

struct config {
  std::string broker;      // URL of the MQTT broker; its scheme selects the transport
  std::string agentID;     // agent name; empty until the session controller settles it
  std::string prefix;      // leading part of every topic name
  std::string caPEM;       // CA certificates to trust; empty: the system's roots
  std::string certFile;    // client certificate (chain), PEM
  std::string keyFile;     // client private key, PEM
  std::string user;        // broker account; empty selects the attended start
  std::string pass;        // broker password
  std::string code;        // session code given in advance, not yet normalised
  std::string signPubPEM;  // the control side's Ed25519 public key, PEM
  bool insecure = false;   // do not verify the broker's certificate
  std::int64_t maxOutput = 1048576;  // output cap per command, bytes
  std::int64_t maxSkew = 90;         // permitted age of a command, seconds
};

// The value of the environment variable name when it is set and not empty, else def.
std::string env(const char* name, std::string_view def);

// The whole content of the file named by the environment variable name when it is set and not
// empty; else the Base64 decoding of builtinBase64 (empty when that is empty).
base::Result<std::string> eingebaut(const char* name, std::string_view builtinBase64);

// The configuration from the TOVA_ variables, the first of args (the arguments after the program
// name) and the build-time settings. Errors: "CA: %w", "öffentlicher Schlüssel: %w".
base::Result<config> loadConfig(const std::vector<std::string>& args);

}  // namespace tova
