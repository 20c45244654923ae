#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/random.h"
#include "ctl/keys.h"
#include "platform/files.h"
#include "proto/proto.h"

namespace ctl {
namespace {

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / ("tova-ctl-keys-" + base::randHex(8)))
               .string();
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

// The private file's protection is the platform layer's (its own tests); here: the pair works.
TEST_F(KeysTest, KeyPairUsableByTheAgentSide) {
  ASSERT_TRUE(generateKeyPair(dir_).ok());
  const std::string priv = dir_ + "/" + kPrivateKeyFile;
  const std::string pub = dir_ + "/" + kPublicKeyFile;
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

// The fingerprint that history records carry: the key of RFC 8032's first test vector, whose
// public key is d75a9801...f707511a; the SHA-256 of those 32 bytes, in lower-case hex.
TEST_F(KeysTest, FingerprintIsTheHashOfTheRawPublicKey) {
  const std::string path = dir_ + "/rfc8032.key";
  ASSERT_TRUE(platform::writeNewFile(path,
                                     "-----BEGIN PRIVATE KEY-----\n"
                                     "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                                     "-----END PRIVATE KEY-----\n",
                                     platform::FileAccess::kOwnerOnly)
                  .ok());
  auto key = SigningKey::load(path);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(key->fingerprint(), "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
}

}  // namespace
}  // namespace ctl
