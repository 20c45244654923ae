#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "ctl/config.h"
#include "ctl/options.h"
#include "platform/files.h"
#include "platform/sysinfo.h"

namespace ctl {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tova-ctl-config-" + base::randHex(8));
    ASSERT_TRUE(fs::create_directory(dir_));
    ASSERT_TRUE(platform::writeNewFile((dir_ / "ctl.pass").string(), "from-file\n",
                                       platform::FileAccess::kOwnerOnly)
                    .ok());
  }
  void TearDown() override {
    for (const char* v : kVariables) unsetEnv(v);
    fs::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  static void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
  }
  static void unsetEnv(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
  }
  static constexpr const char* kVariables[] = {"TOVA_CTL_CONFIG", "TOVA_CTL_BROKER",
                                               "TOVA_CTL_USER", "TOVA_CTL_PREFIX", "TOVA_CTL_BY",
                                               "TOVA_CTL_SYSLOG"};
  fs::path dir_;
};

TEST_F(ConfigTest, FileThenVariablesThenFlags) {
  write("ctl.conf",
        "# a comment\n"
        "broker = ssl://from-file:8883\n"
        "  prefix=filepfx  \n"
        "user = file-user\n"
        "pass-file = ctl.pass\n"
        "ca = ca.crt\n"
        "history = off\n"
        "admin-user = file-admin\n"
        "admin-pass-file = ctl.pass\n"
        "by = Anna Beispiel\n"
        "syslog = 1\n");
  setEnv("TOVA_CTL_CONFIG", (dir_ / "ctl.conf").string());

  auto fromFile = parseArgs({"status"}, {}, {});
  ASSERT_TRUE(fromFile.ok()) << fromFile.error().text();
  const Settings& f = fromFile->settings;
  EXPECT_EQ(f.broker, "ssl://from-file:8883");
  EXPECT_EQ(f.prefix, "filepfx");
  EXPECT_EQ(f.user, "file-user");
  EXPECT_EQ(f.pass, "from-file");
  EXPECT_EQ(fs::path(f.caFile), dir_ / "ca.crt");  // relative to the file's directory
  EXPECT_EQ(f.history, "off");
  EXPECT_FALSE(f.accountGiven);
  EXPECT_EQ(adminSettings(f).user, "file-admin");
  EXPECT_EQ(f.by, "Anna Beispiel");
  EXPECT_TRUE(f.syslog);

  setEnv("TOVA_CTL_BROKER", "tcp://from-variable:1883");
  setEnv("TOVA_CTL_USER", "variable-user");
  setEnv("TOVA_CTL_BY", "Bernd Variabel");
  auto fromVariable = parseArgs({"status"}, {}, {});
  ASSERT_TRUE(fromVariable.ok());
  EXPECT_EQ(fromVariable->settings.by, "Bernd Variabel");
  EXPECT_EQ(fromVariable->settings.broker, "tcp://from-variable:1883");
  EXPECT_EQ(fromVariable->settings.prefix, "filepfx");
  // An account named by variable or flag is used for administering too.
  EXPECT_EQ(adminSettings(fromVariable->settings).user, "variable-user");

  auto fromFlag = parseArgs(
      {"--broker", "tcp://from-flag:1", "--prefix=flagpfx", "--by", "Carla Flagge", "status"}, {}, {});
  ASSERT_TRUE(fromFlag.ok());
  EXPECT_EQ(fromFlag->settings.by, "Carla Flagge");
  EXPECT_EQ(fromFlag->settings.broker, "tcp://from-flag:1");
  EXPECT_EQ(fromFlag->settings.prefix, "flagpfx");

  // --config beats the variable.
  write("other.conf", "broker = tcp://other:2\n");
  unsetEnv("TOVA_CTL_BROKER");
  unsetEnv("TOVA_CTL_BY");
  auto other = parseArgs({"--config", (dir_ / "other.conf").string()}, {}, {});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->settings.broker, "tcp://other:2");
  // Named nowhere: the user's full name.
  EXPECT_EQ(other->settings.by, platform::userFullName().value_or(""));
  EXPECT_FALSE(other->settings.by.empty());
  EXPECT_FALSE(other->settings.syslog);
}

TEST_F(ConfigTest, RefusedLinesAndFiles) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           Case{"password = hunter2\n", "a password does not belong in the settings file"},
           {"pass = hunter2\n", "a password does not belong in the settings file"},
           {"admin-pass = x\n", "a password does not belong in the settings file"},
           {"brokr = x\n", "line 1: unknown setting \"brokr\""},
           {"# fine\nbroker\n", "line 2: not \"key = value\""},
           {"pass-file = missing.pass\n", "line 1: pass-file: "},
       }) {
    Settings s;
    base::Status st = applyConfigText(c.text, dir_.string(), s);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.error().text().find(c.error), std::string::npos)
        << c.text << " -> " << st.error().text();
  }
  // The administrator's password is needed only for administering: a file that cannot be read
  // leaves the rest usable and says why when it is needed.
  Settings s;
  ASSERT_TRUE(applyConfigText("admin-user = a\nadmin-pass-file = missing.pass\nbroker = b\n",
                              dir_.string(), s)
                  .ok());
  EXPECT_EQ(s.broker, "b");
  EXPECT_NE(s.adminPassError.find("admin-pass-file"), std::string::npos) << s.adminPassError;
  // A named file must exist; the default one may be absent.
  setEnv("TOVA_CTL_CONFIG", (dir_ / "absent.conf").string());
  EXPECT_FALSE(parseArgs({}, {}, {}).ok());
}

#ifndef _WIN32
TEST_F(ConfigTest, AFileOthersMayChangeIsRefused) {
  write("ctl.conf", "broker = tcp://x:1\n");
  setEnv("TOVA_CTL_CONFIG", (dir_ / "ctl.conf").string());
  for (const fs::perms mode : {fs::perms(0664), fs::perms(0646)}) {
    fs::permissions(dir_ / "ctl.conf", mode);
    auto a = parseArgs({"status"}, {}, {});
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().text().find("writable by group or others"), std::string::npos)
        << a.error().text();
  }
  fs::permissions(dir_ / "ctl.conf", fs::perms(0644));
  EXPECT_TRUE(parseArgs({"status"}, {}, {}).ok());
  // A password file others may read is refused as the key file is.
  write("ctl.conf", "pass-file = open.pass\n");
  write("open.pass", "x\n");
  fs::permissions(dir_ / "open.pass", fs::perms(0644));
  auto a = parseArgs({"status"}, {}, {});
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().text().find("readable by group or others"), std::string::npos)
      << a.error().text();
}
#endif

}  // namespace
}  // namespace ctl
