#include "ctl/options.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "ctl/config.h"
#include "mqtt/tls_roots.h"
#include "platform/files.h"
#include "platform/sysinfo.h"

namespace ctl {
namespace {

std::string envOr(const char* name, std::string fallback) {
  std::optional<std::string> v = platform::getEnv(name);
  return v && !v->empty() ? *v : fallback;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

base::Result<Args> parseArgs(const std::vector<std::string>& argv,
                             const std::vector<std::string>& valueFlags,
                             const std::vector<std::string>& boolFlags) {
  Args a;
  Settings& s = a.settings;
  std::optional<std::string> configFlag;
  for (std::size_t i = 0; i < argv.size() && argv[i] != "--"; ++i) {
    if (argv[i] == "--config" && i + 1 < argv.size()) configFlag = argv[i + 1];
    else if (argv[i].rfind("--config=", 0) == 0) configFlag = argv[i].substr(9);
  }
  if (auto st = applyConfigFile(chooseConfig(configFlag), s); !st) return st.error();
  s.broker = envOr("TOVA_CTL_BROKER", s.broker);
  s.prefix = envOr("TOVA_CTL_PREFIX", s.prefix);
  s.accountGiven = !envOr("TOVA_CTL_USER", "").empty();
  s.user = envOr("TOVA_CTL_USER", s.user);
  s.pass = envOr("TOVA_CTL_PASS", s.pass);
  s.caFile = envOr("TOVA_CTL_CA", s.caFile);
  if (envOr("TOVA_CTL_INSECURE", "") == "1") s.insecure = true;
  s.keyFile = envOr("TOVA_CTL_KEY", s.keyFile);
  s.history = envOr("TOVA_CTL_HISTORY", s.history);
  s.by = envOr("TOVA_CTL_BY", s.by);
  if (envOr("TOVA_CTL_SYSLOG", "") == "1") s.syslog = true;

  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      a.beforeDashDash = a.positional.size();
      a.positional.insert(a.positional.end(), argv.begin() + static_cast<long>(i) + 1, argv.end());
      break;
    }
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      a.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help") {
      a.help = true;
      continue;
    }
    if (name == "insecure" || name == "syslog" || contains(boolFlags, name)) {
      if (value) return base::errorf("--%s takes no value", name);
      if (name == "insecure") s.insecure = true;
      else if (name == "syslog") s.syslog = true;
      else a.flags.emplace(name, "");
      continue;
    }
    static const std::vector<std::string> common = {"broker", "prefix",    "user",    "ca",
                                                    "key",    "pass-file", "history", "config",
                                                    "by"};
    if (!contains(common, name) && !contains(valueFlags, name)) {
      return base::errorf("unknown flag --%s", name);
    }
    if (!value) {
      if (i + 1 >= argv.size()) return base::errorf("--%s needs a value", name);
      value = argv[++i];
    }
    if (name == "config") continue;  // read before everything else
    if (name == "user") s.accountGiven = true;
    if (name == "broker") s.broker = *value;
    else if (name == "prefix") s.prefix = *value;
    else if (name == "user") s.user = *value;
    else if (name == "ca") s.caFile = *value;
    else if (name == "key") s.keyFile = *value;
    else if (name == "history") s.history = *value;
    else if (name == "by") s.by = *value;
    else if (name == "pass-file") {
      FILE* f = std::fopen(value->c_str(), "re");
      if (f == nullptr) return base::errorf("--pass-file %s: cannot open", *value);
      char buf[1024];
      const std::size_t n = std::fread(buf, 1, sizeof buf, f);
      std::fclose(f);
      s.pass.assign(buf, n);
      while (!s.pass.empty() && (s.pass.back() == '\n' || s.pass.back() == '\r')) s.pass.pop_back();
    } else {
      a.flags.emplace(name, *value);
    }
  }
  if (s.by.empty()) s.by = platform::userFullName().value_or("");
  return a;
}

Settings adminSettings(const Settings& s) {
  Settings out = s;
  if (!s.accountGiven && !s.adminUser.empty()) {
    out.user = s.adminUser;
    out.pass = s.adminPass;
  }
  return out;
}

std::optional<std::string> historyPath(const Settings& s) {
  if (s.history == "off") return std::nullopt;
  if (!s.history.empty()) return s.history;
  const std::optional<std::string> state = platform::userStateDirectory();
  if (!state) return std::nullopt;
  const std::u8string dir(state->begin(), state->end());
  const std::u8string file =
      (std::filesystem::path(dir) / "tova" / "history.sqlite").u8string();
  return std::string(file.begin(), file.end());
}

base::Result<std::shared_ptr<ssl_ctx_st>> tlsContext(const Settings& s) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Error("TLS: cannot make a context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (s.insecure) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (s.caFile.empty()) {
      mqtt::useSystemRoots(ctx.get());
    } else if (SSL_CTX_load_verify_locations(ctx.get(), s.caFile.c_str(), nullptr) != 1) {
      ERR_clear_error();
      return base::errorf("TLS: cannot load CA certificates from %s", s.caFile);
    }
  }
  return ctx;
}

}  // namespace ctl
