#include "agent/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/buildinfo.h"

namespace tova {
namespace {

constexpr const char* kVariables[] = {"TOVA_BROKER",   "TOVA_AGENT_ID", "TOVA_TOPIC_PREFIX",
                                      "TOVA_CA",       "TOVA_CERT",     "TOVA_KEY",
                                      "TOVA_USER",     "TOVA_PASS",     "TOVA_CODE",
                                      "TOVA_INSECURE", "TOVA_SIGN_PUB"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) unsetenv(v);
    dir_ =
        std::filesystem::temp_directory_path() / ("tova-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (const char* v : kVariables) unsetenv(v);
    std::filesystem::remove_all(dir_);
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, DefaultsWithNothingSet) {
  base::Result<config> cfg = loadConfig({});
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->broker, defaultBroker);
  EXPECT_EQ(cfg->prefix, "tova");
  EXPECT_EQ(cfg->agentID, "");
  EXPECT_EQ(cfg->user, "");
  EXPECT_EQ(cfg->code, "");
  EXPECT_FALSE(cfg->insecure);
  EXPECT_EQ(cfg->maxOutput, 1048576);
  EXPECT_EQ(cfg->maxSkew, 90);
}

TEST_F(ConfigTest, ValuesTakenAsTheyStand) {
  setenv("TOVA_BROKER", "tcp://127.0.0.1:1883", 1);
  setenv("TOVA_AGENT_ID", "pc-7", 1);
  setenv("TOVA_TOPIC_PREFIX", "a/b/", 1);
  setenv("TOVA_CERT", "c.pem", 1);
  setenv("TOVA_KEY", "k.pem", 1);
  setenv("TOVA_USER", " u ", 1);
  setenv("TOVA_PASS", "p w", 1);
  base::Result<config> cfg = loadConfig({});
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->broker, "tcp://127.0.0.1:1883");
  EXPECT_EQ(cfg->agentID, "pc-7");
  EXPECT_EQ(cfg->prefix, "a/b/");
  EXPECT_EQ(cfg->certFile, "c.pem");
  EXPECT_EQ(cfg->keyFile, "k.pem");
  EXPECT_EQ(cfg->user, " u ");
  EXPECT_EQ(cfg->pass, "p w");
}

TEST_F(ConfigTest, EmptyVariableCountsAsUnset) {
  setenv("TOVA_TOPIC_PREFIX", "", 1);
  setenv("TOVA_BROKER", "", 1);
  base::Result<config> cfg = loadConfig({});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->prefix, "tova");
  EXPECT_EQ(cfg->broker, defaultBroker);
}

TEST_F(ConfigTest, InsecureOnlyForExactlyOne) {
  const struct {
    const char* value;
    bool insecure;
  } cases[] = {{"1", true},   {"true", false}, {"yes", false}, {"01", false},
               {" 1", false}, {"1 ", false},   {"0", false},   {"", false}};
  for (const auto& c : cases) {
    setenv("TOVA_INSECURE", c.value, 1);
    base::Result<config> cfg = loadConfig({});
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->insecure, c.insecure) << '"' << c.value << '"';
  }
}

TEST_F(ConfigTest, CodeFromVariableOrFirstArgument) {
  base::Result<config> fromArg = loadConfig({"first", "second"});
  ASSERT_TRUE(fromArg.ok());
  EXPECT_EQ(fromArg->code, "first");

  setenv("TOVA_CODE", "", 1);
  base::Result<config> emptyVar = loadConfig({"first"});
  ASSERT_TRUE(emptyVar.ok());
  EXPECT_EQ(emptyVar->code, "first");

  setenv("TOVA_CODE", "from-env", 1);
  base::Result<config> fromEnv = loadConfig({"first"});
  ASSERT_TRUE(fromEnv.ok());
  EXPECT_EQ(fromEnv->code, "from-env");
}

TEST_F(ConfigTest, MissingCAFileStopsBeforeTheKey) {
  const std::string missing = (dir_ / "no-such-ca.pem").string();
  setenv("TOVA_CA", missing.c_str(), 1);
  setenv("TOVA_SIGN_PUB", (dir_ / "no-such-key.pem").c_str(), 1);
  base::Result<config> cfg = loadConfig({});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().text().rfind("CA: ", 0), 0u) << cfg.error().text();
  EXPECT_NE(cfg.error().text().find(missing), std::string::npos) << cfg.error().text();
  EXPECT_EQ(cfg.error().text().find("no-such-key"), std::string::npos) << cfg.error().text();
  ASSERT_NE(cfg.error().cause(), nullptr);
}

TEST_F(ConfigTest, KeyAndCAFilesAreReadWhole) {
  setenv("TOVA_CA", file("ca.pem", "ca bytes\n\x01").c_str(), 1);
  setenv("TOVA_SIGN_PUB", file("pub.pem", "key bytes").c_str(), 1);
  base::Result<config> cfg = loadConfig({});
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->caPEM, "ca bytes\n\x01");
  EXPECT_EQ(cfg->signPubPEM, "key bytes");
}

TEST_F(ConfigTest, KeyFileErrors) {
  setenv("TOVA_SIGN_PUB", (dir_ / "gone.pem").c_str(), 1);
  base::Result<config> missing = loadConfig({});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("öffentlicher Schlüssel: ", 0), 0u)
      << missing.error().text();

  // An empty key file is not an error here; the session controller refuses the empty key.
  setenv("TOVA_SIGN_PUB", file("empty.pem", "").c_str(), 1);
  base::Result<config> empty = loadConfig({});
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->signPubPEM, "");
}

TEST_F(ConfigTest, EingebautFileThenBuiltinThenNothing) {
  EXPECT_EQ(*eingebaut("TOVA_CA", "aGVsbG8="), "hello");
  EXPECT_EQ(*eingebaut("TOVA_CA", ""), "");
  base::Result<std::string> bad = eingebaut("TOVA_CA", "aGVsbG8");
  EXPECT_FALSE(bad.ok());
  setenv("TOVA_CA", file("ca.pem", "from file").c_str(), 1);
  EXPECT_EQ(*eingebaut("TOVA_CA", "aGVsbG8="), "from file");
}

TEST_F(ConfigTest, EnvDefault) {
  EXPECT_EQ(env("TOVA_USER", "dflt"), "dflt");
  setenv("TOVA_USER", "", 1);
  EXPECT_EQ(env("TOVA_USER", "dflt"), "dflt");
  setenv("TOVA_USER", "x", 1);
  EXPECT_EQ(env("TOVA_USER", "dflt"), "x");
}

}  // namespace
}  // namespace tova
