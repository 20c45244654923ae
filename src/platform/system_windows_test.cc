#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sysinfo.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Wine fills its ROOT store from the host's CA certificates when the store is first opened in a
// new prefix; another test program may be doing that at the same moment, so give it a while.
TEST(SystemWindows, RootStoreGivesDerCertificates) {
  auto roots = systemRootCertificates();
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       roots && roots->empty() && std::chrono::steady_clock::now() < deadline;
       roots = systemRootCertificates()) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(roots.has_value());
  ASSERT_FALSE(roots->empty());
  for (const std::string& der : *roots) {
    ASSERT_GE(der.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);  // an ASN.1 SEQUENCE
  }
}

}  // namespace
}  // namespace platform
