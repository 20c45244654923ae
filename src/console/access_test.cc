#include "console/access.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(Access, HostMustNameUsByAddressOrLocalhost) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"[::1]:8080", true},
      {"192.168.1.20:8080", true},
      {"127.0.0.1:8081", false},
      {"127.0.0.1", false},
      {"evil.example:8080", false},
      {"localhost.evil:8080", false},
      {"127.1:8080", false},
      {"1.2.3.4.5:8080", false},
      {"[::1]x:8080", false},
      {"", false},
      {":8080", false},
      {"127.0.0.1:08080x", false},
      {"[fe80::1%eth0]:8080", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostNamesUs(c.host, 8080), c.ok) << c.host;
}

TEST(Access, CookieValueFindsTheNamedCookie) {
  EXPECT_EQ(cookieValue("a=1; tova_console=xyz; b=2", "tova_console"), "xyz");
  EXPECT_EQ(cookieValue("tova_console=xyz", "tova_console"), "xyz");
  EXPECT_EQ(cookieValue("xtova_console=xyz", "tova_console"), "");
  EXPECT_EQ(cookieValue("", "tova_console"), "");
  EXPECT_EQ(cookieValue("tova_console", "tova_console"), "");
}

}  // namespace
}  // namespace console
