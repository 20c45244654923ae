// Broker and proxy addresses: URL parsing and the proxy choice from the environment. Pure code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

enum class Transport { kTcp, kTls, kWs, kWss, kUnix, kUnknown };

struct BrokerUrl {
  std::string scheme;  // lower case
  Transport transport = Transport::kUnknown;
  std::string host;    // without brackets for IPv6
  std::string port;    // the scheme's default when the URL has none
  bool explicitPort = false;
  std::string target;  // path and query as written, "/" when empty (WebSocket request target)
  std::string socketPath;  // unix: host and path joined
  std::optional<std::string> user;      // percent-decoded user information
  std::optional<std::string> password;
};

// Parses a broker address. A value without "://" is "tcp://" + value; a value starting with ":"
// gets "127.0.0.1" in front. nullopt when the value cannot be parsed.
std::optional<BrokerUrl> parseBrokerUrl(std::string_view raw);

struct ProxyUrl {
  enum Kind { kHttp, kSocks5, kSocks5h } kind = kHttp;
  std::string host;
  std::string port;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

using Getenv = std::function<std::optional<std::string>(const char*)>;

// The proxy for a connection to url, from HTTP_PROXY / HTTPS_PROXY (ws / wss) or ALL_PROXY
// (socks5:// or socks5h://, for the TCP and TLS schemes), NO_PROXY honoured; upper-case names
// win over lower-case ones. nullopt: connect directly. An unusable proxy setting is an error
// text in error.
std::optional<ProxyUrl> proxyFor(const BrokerUrl& url, const Getenv& env, std::string& error);

// True when NO_PROXY-style list noProxy exempts host:port.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace mqtt
