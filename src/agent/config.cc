#include "agent/config.h"

#include "agent/buildinfo.h"
#include "base/error.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "proto/proto.h"

namespace tova {

std::string env(const char* name, std::string_view def) {
  std::optional<std::string> value = platform::getEnv(name);
  if (value && !value->empty()) return std::move(*value);
  return std::string(def);
}

base::Result<std::string> eingebaut(const char* name, std::string_view builtinBase64) {
  const std::string path = env(name, "");
  if (!path.empty()) return platform::readFile(path);
  if (!builtinBase64.empty()) return proto::DecodeBase64(builtinBase64);
  return std::string();
}

base::Result<config> loadConfig(const std::vector<std::string>& args) {
  config cfg;
  cfg.broker = env("TOVA_BROKER", defaultBroker);
  cfg.agentID = env("TOVA_AGENT_ID", "");
  cfg.prefix = env("TOVA_TOPIC_PREFIX", "tova");
  cfg.certFile = env("TOVA_CERT", "");
  cfg.keyFile = env("TOVA_KEY", "");
  cfg.user = env("TOVA_USER", "");
  cfg.pass = env("TOVA_PASS", "");
  // An agent built for one PC carries its account; TOVA_USER still overrides it.
  if (cfg.user.empty() && !builtinUser.empty()) {
    cfg.user = builtinUser;
    if (cfg.pass.empty()) cfg.pass = builtinPass;
  }
  cfg.code = env("TOVA_CODE", "");
  cfg.insecure = env("TOVA_INSECURE", "") == "1";
  cfg.maxOutput = 1048576;
  cfg.maxSkew = 90;
  if (cfg.code.empty() && !args.empty()) cfg.code = args.front();

  base::Result<std::string> ca = eingebaut("TOVA_CA", builtinCA);
  if (!ca) return base::wrap("CA: %w", ca.error());
  cfg.caPEM = std::move(*ca);

  base::Result<std::string> pub = eingebaut("TOVA_SIGN_PUB", builtinSignPub);
  if (!pub) return base::wrap("öffentlicher Schlüssel: %w", pub.error());
  cfg.signPubPEM = std::move(*pub);
  return cfg;
}

}  // namespace tova
