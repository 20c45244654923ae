#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ctl/keys.h"
#include "proto/proto.h"

namespace ctl {
namespace {

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tova-ctl-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(KeysTest, KeyPairWrittenWithModesAndUsableByTheAgentSide) {
  ::umask(022);
  ASSERT_TRUE(generateKeyPair(dir_).ok());
  const std::string priv = dir_ + "/" + kPrivateKeyFile;
  const std::string pub = dir_ + "/" + kPublicKeyFile;
  EXPECT_EQ(modeOf(priv), 0600u);
  EXPECT_EQ(modeOf(pub), 0644u);
  EXPECT_NE(slurp(priv).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  // What the key signs, the agent's side opens with the public key file.
  auto key = SigningKey::load(priv);
  ASSERT_TRUE(key.ok()) << key.error().text();
  auto raw = proto::ParseSignPub(slurp(pub));
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  proto::Command cmd;
  cmd.ID = "k1";
  cmd.Agent = "buero-1";
  cmd.Argv = {"true"};
  proto::Envelope env;
  env.Payload = proto::WriteCommand(cmd);
  auto sig = key->sign(env.Payload);
  ASSERT_TRUE(sig.ok());
  env.Sig = *sig;
  auto opened = proto::OpenEnvelope(*raw, proto::WriteEnvelope(env));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->ID, "k1");
}

TEST_F(KeysTest, RefusesToOverwrite) {
  ASSERT_TRUE(generateKeyPair(dir_).ok());
  const std::string before = slurp(dir_ + "/" + kPrivateKeyFile);
  const auto again = generateKeyPair(dir_);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("exists"), std::string::npos);
  EXPECT_EQ(slurp(dir_ + "/" + kPrivateKeyFile), before);
}

TEST_F(KeysTest, RefusesKeyReadableByOthers) {
  ASSERT_TRUE(generateKeyPair(dir_).ok());
  const std::string priv = dir_ + "/" + kPrivateKeyFile;
  for (mode_t mode : {0640u, 0604u, 0644u}) {
    ASSERT_EQ(::chmod(priv.c_str(), mode), 0);
    auto key = SigningKey::load(priv);
    ASSERT_FALSE(key.ok()) << std::oct << mode;
    EXPECT_NE(key.error().text().find("chmod 600"), std::string::npos);
  }
  ASSERT_EQ(::chmod(priv.c_str(), 0400), 0);
  EXPECT_TRUE(SigningKey::load(priv).ok());
}

}  // namespace
}  // namespace ctl
