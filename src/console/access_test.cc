#include "console/access.h"

#include <gtest/gtest.h>

#include <set>

namespace console {
namespace {

TEST(Access, HostMustNameTheListeningAddressOrLocalhost) {
  struct Case {
    const char* address;  // as listened on
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8080", true},
      {"127.0.0.1", "localhost:8080", true},
      {"127.0.0.1", "LocalHost:8080", true},
      {"127.0.0.1", "127.0.0.1:8081", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.2:8080", false},  // another address of the same loopback
      {"127.0.0.1", "192.168.1.20:8080", false},
      {"127.0.0.1", "[::1]:8080", false},
      {"127.0.0.1", "127.000.0.1:8080", false},
      {"127.0.0.1", "127.1:8080", false},
      {"127.0.0.1", "evil.example:8080", false},
      {"127.0.0.1", "localhost.evil:8080", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", ":8080", false},
      {"127.0.0.1", "127.0.0.1:08080x", false},
      {"[::1]", "[::1]:8080", true},
      {"[::1]", "localhost:8080", true},
      {"[::1]", "127.0.0.1:8080", false},
      {"[::1]", "[0:0::1]:8080", false},
      {"192.168.1.20", "192.168.1.20:8080", true},
      {"192.168.1.20", "127.0.0.1:8080", false},
      // Listening on every address: any address literal of this computer, still no other name.
      {"0.0.0.0", "192.168.1.20:8080", true},
      {"0.0.0.0", "localhost:8080", true},
      {"0.0.0.0", "evil.example:8080", false},
      {"0.0.0.0", "1.2.3.4.5:8080", false},
      {"[::]", "[::1]:8080", true},
      {"[::]", "[fe80::1%eth0]:8080", false},
      {"[::]", "[::1]x:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostNamesUs(c.host, c.address, 8080), c.ok) << c.address << " " << c.host;
  }
}

TEST(Access, ATokenIsTradedOnceForAKeyThatKeepsWorking) {
  Gate g("tok0", "linkkey", "127.0.0.1", 8080);
  EXPECT_FALSE(g.admit("", "").ok);
  EXPECT_FALSE(g.admit("tok1", "").ok);
  const Admission first = g.admit("tok0", "");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.key.size(), 64u);
  EXPECT_FALSE(g.admit("tok0", "").ok) << "the token works once";
  EXPECT_EQ(g.admit("", first.key).key, first.key) << "a reload presents the key";
  EXPECT_EQ(g.admit("tok0", first.key).key, first.key) << "a known key with a spent token";
  EXPECT_FALSE(g.admit("", first.key.substr(1) + "x").ok);
  // A fresh link for a second browser: a key of its own, and the first page stays in.
  const Admission second = g.admit(g.newToken(), "");
  ASSERT_TRUE(second.ok);
  EXPECT_NE(second.key, first.key);
  EXPECT_TRUE(g.admit("", first.key).ok);
  const Admission denied = g.admit("nope", "nope");
  EXPECT_FALSE(denied.ok);
  EXPECT_NE(denied.text.find("tova-ctl console --link"), std::string::npos);
}

TEST(Access, OnlyTheNewestTokensAndKeysAreKept) {
  Gate g("", "linkkey", "127.0.0.1", 8080);
  const std::string oldest = g.newToken();
  std::set<std::string> tokens;
  for (std::size_t i = 0; i < Gate::kMaxTokens; ++i) tokens.insert(g.newToken());
  EXPECT_EQ(tokens.size(), Gate::kMaxTokens);
  EXPECT_FALSE(g.admit(oldest, "").ok) << "an unused token lapses when too many follow";
  std::string firstKey;
  for (std::size_t i = 0; i <= Gate::kMaxKeys; ++i) {
    const Admission a = g.admit(g.newToken(), "");
    ASSERT_TRUE(a.ok);
    if (i == 0) firstKey = a.key;
  }
  EXPECT_FALSE(g.admit("", firstKey).ok);
}

TEST(Access, RequestsAreRoutedByHostMethodPathAndOrigin) {
  Gate g("tok", "linkkey", "127.0.0.1", 8080);
  const char* host = "127.0.0.1:8080";
  const char* origin = "http://127.0.0.1:8080";
  struct Case {
    const char* name;
    RequestFacts r;
    Decision::Kind kind;
    unsigned status;
  };
  const Case cases[] = {
      {"page", {"GET", "/", host, "", "", false}, Decision::kServe, 0},
      {"script", {"GET", "/app.js", host, "", "", false}, Decision::kServe, 0},
      {"wrong Host", {"GET", "/", "evil.example:8080", "", "", false}, Decision::kRefuse, 421},
      {"IP literal not ours",
       {"GET", "/", "127.0.0.2:8080", "", "", false},
       Decision::kRefuse,
       421},
      {"old token link", {"GET", "/?token=tok", host, "", "", false}, Decision::kRefuse, 400},
      {"POST page", {"POST", "/", host, "", "", false}, Decision::kRefuse, 405},
      {"ws", {"GET", "/ws", host, origin, "", true}, Decision::kUpgrade, 0},
      {"ws without upgrade", {"GET", "/ws", host, origin, "", false}, Decision::kRefuse, 426},
      {"ws wrong Origin",
       {"GET", "/ws", host, "http://evil.example", "", true},
       Decision::kRefuse,
       403},
      {"ws Origin of another port",
       {"GET", "/ws", host, "http://127.0.0.1:1", "", true},
       Decision::kRefuse,
       403},
      {"ws no Origin", {"GET", "/ws", host, "", "", true}, Decision::kRefuse, 403},
      {"upgrade elsewhere", {"GET", "/", host, origin, "", true}, Decision::kRefuse, 404},
      {"link", {"POST", "/link", host, "", "Bearer linkkey", false}, Decision::kLink, 0},
      {"link wrong key",
       {"POST", "/link", host, "", "Bearer linkkez", false},
       Decision::kRefuse,
       403},
      {"link no key", {"POST", "/link", host, "", "", false}, Decision::kRefuse, 403},
      {"link by GET", {"GET", "/link", host, "", "Bearer linkkey", false}, Decision::kRefuse, 405},
      {"link wrong Host",
       {"POST", "/link", "evil.example:8080", "", "Bearer linkkey", false},
       Decision::kRefuse,
       421},
  };
  for (const Case& c : cases) {
    const Decision d = g.decide(c.r);
    EXPECT_EQ(d.kind, c.kind) << c.name << ": " << d.text;
    if (c.kind == Decision::kRefuse) {
      EXPECT_EQ(d.status, c.status) << c.name;
    }
  }
}

}  // namespace
}  // namespace console
