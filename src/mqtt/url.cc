#include "mqtt/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace mqtt {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerString(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

struct Parts {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::string port;
  bool hasPort = false;
  std::string path;  // path, query and fragment as written
};

bool validScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// scheme://[user[:password]@]host[:port][/path...]
std::optional<Parts> splitUrl(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  auto sep = raw.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Parts p;
  if (!validScheme(raw.substr(0, sep))) return std::nullopt;
  p.scheme = lowerString(raw.substr(0, sep));
  std::string_view rest = raw.substr(sep + 3);
  auto authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  if (authEnd != std::string_view::npos) p.path = rest.substr(authEnd);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    if (!user) return std::nullopt;
    p.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = percentDecode(info.substr(colon + 1));
      if (!pass) return std::nullopt;
      p.password = *pass;
    }
  }
  std::string_view portPart;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      p.hasPort = true;
      portPart = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      p.hasPort = true;
      portPart = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    auto host = percentDecode(authority);
    if (!host) return std::nullopt;
    p.host = *host;
    if (p.host.find_first_of(" []:") != std::string::npos) return std::nullopt;
  }
  if (p.hasPort) {
    if (portPart.size() > 5) return std::nullopt;
    for (char c : portPart) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (!portPart.empty() && std::atoi(std::string(portPart).c_str()) > 65535) return std::nullopt;
    p.port = portPart;
    if (p.port.empty()) p.hasPort = false;
  }
  return p;
}

struct SchemeInfo {
  const char* name;
  Transport transport;
  const char* defaultPort;
};

constexpr std::array<SchemeInfo, 10> kSchemes{{
    {"tcp", Transport::kTcp, "1883"},
    {"mqtt", Transport::kTcp, "1883"},
    {"ssl", Transport::kTls, "8883"},
    {"tls", Transport::kTls, "8883"},
    {"mqtts", Transport::kTls, "8883"},
    {"mqtt+ssl", Transport::kTls, "8883"},
    {"tcps", Transport::kTls, "8883"},
    {"ws", Transport::kWs, "80"},
    {"wss", Transport::kWss, "443"},
    {"unix", Transport::kUnix, ""},
}};

std::optional<std::string> envAny(const Getenv& env, const char* upper, const char* lowerName) {
  auto v = env(upper);
  if (v && !v->empty()) return v;
  v = env(lowerName);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// A dotted IPv4 address as inet_pton reads it: four decimal octets, no leading zeros.
bool parseIpv4(std::string_view s, unsigned char* out) {
  int octets = 0;
  std::size_t i = 0;
  while (octets < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    unsigned value = 0;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      if (value > 255 || (i > start && s[start] == '0')) return false;
      ++i;
    }
    out[octets++] = static_cast<unsigned char>(value);
    if (octets < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// A textual IPv6 address as inet_pton reads it: up to eight groups of at most four hex digits,
// one "::" for a run of zero groups, and a dotted IPv4 address as the last 32 bits.
bool parseIpv6(std::string_view s, unsigned char* out) {
  std::array<unsigned char, 16> bytes{};
  std::size_t at = 0;                // next byte to fill
  std::optional<std::size_t> gapAt;  // where "::" stands
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gapAt = 0;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && hexValue(s[i]) >= 0 && i - start < 4) {
      value = value << 4 | static_cast<unsigned>(hexValue(s[i]));
      ++i;
    }
    if (i < s.size() && s[i] == '.') {  // the IPv4 tail
      if (at + 4 > 16 || !parseIpv4(s.substr(start), &bytes[at])) return false;
      at += 4;
      i = s.size();
      break;
    }
    if (i == start || at + 2 > 16) return false;
    bytes[at++] = static_cast<unsigned char>(value >> 8);
    bytes[at++] = static_cast<unsigned char>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gapAt) return false;
      gapAt = at;
      ++i;
    } else if (i == s.size()) {
      return false;  // a trailing single ":"
    }
  }
  if (gapAt) {
    if (at == 16) return false;  // "::" must stand for at least one group
    const std::size_t tail = at - *gapAt;
    std::copy_backward(bytes.begin() + static_cast<std::ptrdiff_t>(*gapAt),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(*gapAt), 16 - tail - *gapAt, 0);
  } else if (at != 16) {
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), out);
  return true;
}

bool parseIp(std::string_view s, std::array<unsigned char, 16>& out, int& bits) {
  out.fill(0);
  if (parseIpv4(s, out.data())) {
    bits = 32;
    return true;
  }
  if (parseIpv6(s, out.data())) {
    bits = 128;
    return true;
  }
  return false;
}

bool cidrContains(std::string_view cidr, std::string_view host) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::array<unsigned char, 16> net{};
  std::array<unsigned char, 16> ip{};
  int netBits = 0;
  int ipBits = 0;
  if (!parseIp(cidr.substr(0, slash), net, netBits) || !parseIp(host, ip, ipBits)) return false;
  if (netBits != ipBits) return false;
  const std::string_view prefixText = cidr.substr(slash + 1);
  if (prefixText.empty() || prefixText.size() > 3) return false;
  int prefix = 0;
  for (char c : prefixText) {
    if (c < '0' || c > '9') return false;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > netBits) return false;
  for (int i = 0; i < prefix; ++i) {
    auto byte = static_cast<std::size_t>(i / 8);
    int mask = 0x80 >> (i % 8);
    if ((net[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<BrokerUrl> parseBrokerUrl(std::string_view raw) {
  std::string value(raw);
  if (!value.empty() && value[0] == ':') value = "127.0.0.1" + value;
  if (value.find("://") == std::string::npos) value = "tcp://" + value;
  auto parts = splitUrl(value);
  if (!parts) return std::nullopt;
  BrokerUrl u;
  u.scheme = parts->scheme;
  u.host = parts->host;
  u.user = parts->user;
  u.password = parts->password;
  u.explicitPort = parts->hasPort;
  u.target = parts->path;
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  for (const auto& s : kSchemes) {
    if (u.scheme == s.name) {
      u.transport = s.transport;
      u.port = parts->hasPort ? parts->port : s.defaultPort;
    }
  }
  if (u.transport == Transport::kUnix) {
    std::string path = parts->path;
    if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.erase(cut);
    auto decoded = percentDecode(path);
    if (!decoded) return std::nullopt;
    u.socketPath = parts->host + *decoded;
  }
  return u;
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::string h = lowerString(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    std::string_view entry =
        noProxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (cidrContains(entry, h)) return true;
      continue;
    }
    std::string e = lowerString(entry);
    // An optional port: "host:port" or "[v6]:port".
    std::string entryPort;
    if (!e.empty() && e[0] == '[') {
      auto close = e.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < e.size() && e[close + 1] == ':') entryPort = e.substr(close + 2);
      e = e.substr(1, close - 1);
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
      auto colon = e.find(':');
      entryPort = e.substr(colon + 1);
      e.erase(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (h == e) return true;
    std::string suffix = e[0] == '.' ? e : "." + e;
    if (e[0] == '*') suffix = e.substr(1);
    if (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

std::optional<ProxyUrl> proxyFor(const BrokerUrl& url, const Getenv& env, std::string& error) {
  std::optional<std::string> setting;
  bool http = false;
  switch (url.transport) {
    case Transport::kWs:
      setting = envAny(env, "HTTP_PROXY", "http_proxy");
      http = true;
      break;
    case Transport::kWss:
      setting = envAny(env, "HTTPS_PROXY", "https_proxy");
      http = true;
      break;
    case Transport::kTcp:
    case Transport::kTls:
      setting = envAny(env, "ALL_PROXY", "all_proxy");
      break;
    case Transport::kUnix:
    case Transport::kUnknown:
      return std::nullopt;
  }
  if (!setting) return std::nullopt;
  if (auto no = envAny(env, "NO_PROXY", "no_proxy"); no && noProxyMatches(*no, url.host, url.port)) {
    return std::nullopt;
  }
  std::string value = *setting;
  if (value.find("://") == std::string::npos) value = (http ? "http://" : "socks5://") + value;
  auto parts = splitUrl(value);
  if (!parts || parts->host.empty()) {
    error = "invalid proxy address " + *setting;
    return std::nullopt;
  }
  ProxyUrl p;
  p.host = parts->host;
  p.user = parts->user;
  p.password = parts->password;
  if (http) {
    if (parts->scheme != "http") {
      error = "unsupported proxy scheme " + parts->scheme;
      return std::nullopt;
    }
    p.kind = ProxyUrl::kHttp;
    p.port = parts->hasPort ? parts->port : "80";
  } else {
    if (parts->scheme == "socks5") {
      p.kind = ProxyUrl::kSocks5;
    } else if (parts->scheme == "socks5h") {
      p.kind = ProxyUrl::kSocks5h;
    } else {
      error = "unsupported proxy scheme " + parts->scheme;
      return std::nullopt;
    }
    p.port = parts->hasPort ? parts->port : "1080";
  }
  return p;
}

}  // namespace mqtt
