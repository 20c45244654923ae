#include "ctl/config.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "ctl/options.h"
#include "platform/files.h"
#include "platform/sysinfo.h"

namespace ctl {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string resolve(const std::string& dir, const std::string& value) {
  const std::u8string v(value.begin(), value.end());
  std::filesystem::path p(v);
  if (p.is_absolute() || dir.empty()) return value;
  const std::u8string d(dir.begin(), dir.end());
  const std::u8string out = (std::filesystem::path(d) / p).u8string();
  return std::string(out.begin(), out.end());
}

base::Result<std::string> readPassword(const std::string& path) {
  auto text = platform::readPrivateFile(path);
  if (!text) return text.error();
  std::string pass = *text;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  return pass;
}

}  // namespace

ConfigChoice chooseConfig(const std::optional<std::string>& flag) {
  if (flag) return {*flag, true};
  if (auto env = platform::getEnv("TOVA_CTL_CONFIG"); env && !env->empty()) return {*env, true};
  const std::optional<std::string> base = platform::userConfigDirectory();
  if (!base) return {};
  const std::u8string b(base->begin(), base->end());
  const std::u8string file = (std::filesystem::path(b) / "tova" / "ctl.conf").u8string();
  return {std::string(file.begin(), file.end()), false};
}

base::Status applyConfigText(std::string_view text, const std::string& dir, Settings& s) {
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::errorf("line %d: not \"key = value\"", lineNo);
    const std::string key(trim(line.substr(0, eq)));
    const std::string value(trim(line.substr(eq + 1)));
    if (key == "pass" || key == "password" || key == "admin-pass" || key == "admin-password") {
      return base::errorf(
          "line %d: a password does not belong in the settings file; put it in a file of mode "
          "0600 and name that file with pass-file (or admin-pass-file)",
          lineNo);
    }
    if (key == "broker") s.broker = value;
    else if (key == "prefix") s.prefix = value;
    else if (key == "user") s.user = value;
    else if (key == "ca") s.caFile = resolve(dir, value);
    else if (key == "key") s.keyFile = resolve(dir, value);
    else if (key == "history") s.history = value == "off" ? value : resolve(dir, value);
    else if (key == "insecure") s.insecure = value == "1";
    else if (key == "admin-user") s.adminUser = value;
    else if (key == "broker-conf") s.brokerConf = resolve(dir, value);
    else if (key == "by") s.by = value;
    else if (key == "syslog") s.syslog = value == "1";
    else if (key == "pass-file") {
      auto pass = readPassword(resolve(dir, value));
      if (!pass) return base::errorf("line %d: %s: %w", lineNo, key, pass.error());
      s.pass = *pass;
    } else if (key == "admin-pass-file") {
      // Needed only to administer the broker: a file this account cannot read stops only that.
      auto pass = readPassword(resolve(dir, value));
      if (pass) s.adminPass = *pass;
      else s.adminPassError = "settings file, admin-pass-file: " + pass.error().text();
    } else {
      return base::errorf("line %d: unknown setting %q", lineNo, key);
    }
  }
  return {};
}

base::Status applyConfigFile(const ConfigChoice& choice, Settings& s) {
  if (choice.path.empty()) return {};
  if (!choice.explicitly) {
    std::error_code ec;
    const std::u8string p(choice.path.begin(), choice.path.end());
    if (!std::filesystem::exists(std::filesystem::path(p), ec)) return {};
  }
  auto text = platform::readOwnerWritableFile(choice.path);
  if (!text) return base::wrap("settings file: %w", text.error());
  const std::u8string p(choice.path.begin(), choice.path.end());
  const std::u8string dir = std::filesystem::path(p).parent_path().u8string();
  if (auto st = applyConfigText(*text, std::string(dir.begin(), dir.end()), s); !st) {
    return base::errorf("settings file %s: %w", choice.path, st.error());
  }
  return {};
}

}  // namespace ctl
