#include "mqtt/url.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace mqtt {
namespace {

TEST(Url, BrokerAddresses) {
  struct Case {
    const char* raw;
    Transport transport;
    const char* host;
    const char* port;
    const char* target;
  };
  std::vector<Case> cases = {
      {"tcp://broker:1883", Transport::kTcp, "broker", "1883", "/"},
      {"mqtt://broker", Transport::kTcp, "broker", "1883", "/"},
      {"broker.example:1884", Transport::kTcp, "broker.example", "1884", "/"},
      {":1885", Transport::kTcp, "127.0.0.1", "1885", "/"},
      {"ssl://h:1", Transport::kTls, "h", "1", "/"},
      {"tls://h", Transport::kTls, "h", "8883", "/"},
      {"mqtts://h", Transport::kTls, "h", "8883", "/"},
      {"mqtt+ssl://h", Transport::kTls, "h", "8883", "/"},
      {"TCPS://h", Transport::kTls, "h", "8883", "/"},
      {"wss://h/mqtt", Transport::kWss, "h", "443", "/mqtt"},
      {"ws://h:8080/a/b?x=1#frag", Transport::kWs, "h", "8080", "/a/b?x=1"},
      {"ws://[::1]:9001/mqtt", Transport::kWs, "::1", "9001", "/mqtt"},
      {"quic://h:1", Transport::kUnknown, "h", "", "/"},
  };
  for (const auto& c : cases) {
    auto u = parseBrokerUrl(c.raw);
    ASSERT_TRUE(u.has_value()) << c.raw;
    EXPECT_EQ(u->transport, c.transport) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->port, c.port) << c.raw;
    EXPECT_EQ(u->target, c.target) << c.raw;
  }
}

TEST(Url, UserInformationIsPercentDecoded) {
  auto u = parseBrokerUrl("wss://us%40er:p%3Aa:ss@h:1/mqtt");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:a:ss");
  EXPECT_EQ(u->host, "h");
  auto noPass = parseBrokerUrl("tcp://only@h");
  ASSERT_TRUE(noPass.has_value());
  EXPECT_EQ(noPass->user, "only");
  EXPECT_FALSE(noPass->password.has_value());
  auto none = parseBrokerUrl("tcp://h");
  EXPECT_FALSE(none->user.has_value());
}

TEST(Url, UnixSocketFromHostOrPath) {
  EXPECT_EQ(parseBrokerUrl("unix:///run/mosquitto.sock")->socketPath, "/run/mosquitto.sock");
  EXPECT_EQ(parseBrokerUrl("unix://broker.sock")->socketPath, "broker.sock");
  EXPECT_EQ(parseBrokerUrl("unix://dir/b%20x.sock")->socketPath, "dir/b x.sock");
}

TEST(Url, Unparsable) {
  for (const char* raw : {"tcp://h:port", "tcp://h:99999", "tcp://[::1", "tcp://bad%zzuser@h",
                          "tcp://h\n:1", "1tcp://h", "://h", "tcp://h:1:2", "tcp://[::1]x"}) {
    EXPECT_FALSE(parseBrokerUrl(raw).has_value()) << raw;
  }
}

TEST(Url, ProxyChoice) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    bool proxied;
    ProxyUrl::Kind kind;
    const char* host;
    const char* port;
  };
  std::vector<Case> cases = {
      {"ws takes HTTP_PROXY", {{"HTTP_PROXY", "http://p:3128"}}, "ws://b:1/mqtt", true,
       ProxyUrl::kHttp, "p", "3128"},
      {"wss takes HTTPS_PROXY, not HTTP_PROXY", {{"HTTP_PROXY", "http://x:1"}, {"https_proxy", "p:8"}},
       "wss://b/mqtt", true, ProxyUrl::kHttp, "p", "8"},
      {"upper case wins", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}},
       "wss://b", true, ProxyUrl::kHttp, "up", "1"},
      {"tcp takes socks5 ALL_PROXY", {{"ALL_PROXY", "socks5://s:1080"}}, "tcp://b:1", true,
       ProxyUrl::kSocks5, "s", "1080"},
      {"tls takes socks5h", {{"all_proxy", "socks5h://s"}}, "ssl://b:1", true, ProxyUrl::kSocks5h,
       "s", "1080"},
      {"tcp ignores HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "tcp://b:1", false,
       ProxyUrl::kHttp, "", ""},
      {"ws ignores ALL_PROXY", {{"ALL_PROXY", "socks5://s:1"}}, "ws://b:1", false, ProxyUrl::kHttp,
       "", ""},
      {"unix never proxied", {{"ALL_PROXY", "socks5://s:1"}}, "unix:///x", false, ProxyUrl::kHttp,
       "", ""},
      {"NO_PROXY host", {{"ALL_PROXY", "socks5://s:1"}, {"NO_PROXY", "a, b"}}, "tcp://b:1", false,
       ProxyUrl::kHttp, "", ""},
      {"no_proxy domain suffix", {{"HTTP_PROXY", "p:1"}, {"no_proxy", ".example.org"}},
       "ws://x.example.org:1", false, ProxyUrl::kHttp, "", ""},
      {"NO_PROXY other host", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.org"}},
       "ws://badexample.org:1", true, ProxyUrl::kHttp, "p", "1"},
  };
  for (const auto& c : cases) {
    Getenv env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string error;
    auto p = proxyFor(*parseBrokerUrl(c.url), env, error);
    EXPECT_EQ(error, "") << c.name;
    ASSERT_EQ(p.has_value(), c.proxied) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->kind, c.kind) << c.name;
    EXPECT_EQ(p->host, c.host) << c.name;
    EXPECT_EQ(p->port, c.port) << c.name;
  }
}

// Address ranges in NO_PROXY: the host's address is read as inet_pton reads it.
TEST(Url, NoProxyAddressRanges) {
  const struct {
    const char* noProxy;
    const char* url;
    bool bypassed;
  } cases[] = {
      {"10.0.0.0/8", "tcp://10.200.3.4:1", true},
      {"10.0.0.0/8", "tcp://11.0.0.1:1", false},
      {"192.168.1.0/24", "tcp://192.168.1.255:1", true},
      {"192.168.1.0/24", "tcp://192.168.2.1:1", false},
      {"192.168.1.7/32", "tcp://192.168.1.7:1", true},
      {"0.0.0.0/0", "tcp://8.8.8.8:1", true},
      {"0.0.0.0/0", "tcp://[::1]:1", false},
      {"10.0.0.0/8", "tcp://010.0.0.1:1", false},  // a leading zero is no address: a host name
      {"10.0.0.0/8", "tcp://10.0.0.256:1", false},
      {"10.0.0.0/8", "tcp://10.0.0:1", false},
      {"10.0.0.0/x", "tcp://10.0.0.1:1", false},
      {"10.0.0.0/", "tcp://10.0.0.1:1", false},
      {"10.0.0.0/33", "tcp://10.0.0.1:1", false},
      {"::1/128", "tcp://[::1]:1", true},
      {"fd00::/8", "tcp://[fdab:cd::1]:1", true},
      {"fd00::/8", "tcp://[fe80::1]:1", false},
      {"2001:db8::/32", "tcp://[2001:DB8:0:0:0:0:0:7]:1", true},
      {"2001:db8::/32", "tcp://[2001:db9::]:1", false},
      {"::ffff:0:0/96", "tcp://[::ffff:10.1.2.3]:1", true},
      {"1:2:3:4:5:6:7::/128", "tcp://[1:2:3:4:5:6:7:0]:1", true},
      {"::/0", "tcp://[1::2::3]:1", false},
      {"::/0", "tcp://[12345::]:1", false},
      {"::/0", "tcp://[1:2:3:4:5:6:7:8:9]:1", false},
      {"::/0", "tcp://[::1:2:3:4:5:6:7:8]:1", false},
      {"::/0", "tcp://[1:2:3:4:5:6:7:1.2.3.4]:1", false},
      {"::/0", "tcp://[:1]:1", false},
      {"::/0", "tcp://[1:]:1", false},
      {"::/0", "tcp://[::]:1", true},
  };
  for (const auto& c : cases) {
    Getenv env = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "ALL_PROXY") return "socks5://s:1080";
      if (std::string(name) == "NO_PROXY") return c.noProxy;
      return std::nullopt;
    };
    const auto url = parseBrokerUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    std::string error;
    EXPECT_EQ(!proxyFor(*url, env, error).has_value(), c.bypassed) << c.noProxy << " " << c.url;
    EXPECT_EQ(error, "");
  }
}

TEST(Url, ProxyCredentialsAndErrors) {
  std::map<std::string, std::string> vars = {{"ALL_PROXY", "socks5://u%21:pw@s:9"}};
  Getenv env = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  std::string error;
  auto p = proxyFor(*parseBrokerUrl("tcp://b:1"), env, error);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->user, "u!");
  EXPECT_EQ(p->password, "pw");
  vars["ALL_PROXY"] = "http://p:1";
  EXPECT_FALSE(proxyFor(*parseBrokerUrl("tcp://b:1"), env, error).has_value());
  EXPECT_NE(error, "");
}

TEST(Url, NoProxyForms) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool want;
  };
  std::vector<Case> cases = {
      {"*", "any", "1", true},
      {"127.0.0.0/8", "127.0.0.1", "1", true},
      {"10.0.0.0/8", "127.0.0.1", "1", false},
      {"h:1883", "h", "1883", true},
      {"h:1883", "h", "8883", false},
      {"[::1]:5", "::1", "5", true},
      {"example.org", "a.example.org", "1", true},
      {"", "h", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.want) << c.list << " " << c.host;
  }
}

}  // namespace
}  // namespace mqtt
