#include <gtest/gtest.h>

#include "platform/sysinfo.h"

namespace platform {
namespace {

// Wine fills the machine's ROOT store from the host's CA certificates, as Windows ships its own;
// in a new wine prefix the user has no ROOT store yet.
TEST(SystemWindows, RootStoreGivesDerCertificates) {
  const auto roots = systemRootCertificates();
  ASSERT_TRUE(roots.has_value());
  ASSERT_FALSE(roots->empty());
  for (const std::string& der : *roots) {
    ASSERT_GE(der.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);  // an ASN.1 SEQUENCE
  }
}

TEST(SystemWindows, Facts) {
  EXPECT_STREQ(osName(), "windows");
  EXPECT_STREQ(archName(), "amd64");
  const auto user = userName();
  ASSERT_TRUE(user.has_value());
  EXPECT_NE(user->find('\\'), std::string::npos) << *user;  // domain\user
  const auto full = userFullName();
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->empty());
  const auto host = hostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
}

}  // namespace
}  // namespace platform
