#include "console/access.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

namespace console {
namespace {

// Compares without leaking through its time how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Decision refuse(unsigned status, std::string text) {
  Decision d;
  d.kind = Decision::kRefuse;
  d.status = status;
  d.text = std::move(text);
  return d;
}

}  // namespace

bool hostNamesUs(std::string_view host, unsigned port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon);
  const std::string_view portText = host.substr(colon + 1);
  unsigned p = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
  if (ec != std::errc() || end != portText.data() + portText.size() || p != port) return false;
  if (equalsNoCase(name, "localhost")) return true;
  boost::system::error_code err;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    // A zone ("%eth0") is refused outright: where the interface does not exist the parser takes
    // the zone for 0, which would pass the check below.
    if (name.find('%') != std::string_view::npos) return false;
    const auto a = boost::asio::ip::make_address_v6(std::string(name), err);
    return !err && a.scope_id() == 0;
  }
  // Only the dotted form with four numbers: "127.1" or "0x7f.1" would also reach us, but no
  // browser sends them, and a name that merely looks like a number is refused.
  if (std::count(name.begin(), name.end(), '.') != 3) return false;
  for (char c : name) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  boost::asio::ip::make_address_v4(std::string(name), err);
  return !err;
}

std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(pair.substr(0, eq)) == name) return trim(pair.substr(eq + 1));
  }
  return {};
}

Gate::Gate(std::string token, std::string secret, unsigned port)
    : token_(std::move(token)), secret_(std::move(secret)), port_(port) {}

std::string Gate::setCookieHeader() const {
  return std::string(kCookieName) + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict";
}

Decision Gate::decide(const RequestFacts& r) {
  if (!hostNamesUs(r.host, port_)) return refuse(421, "wrong Host");
  if (r.method != "GET") return refuse(405, "only GET");
  std::string_view path = r.target;
  std::string_view query;
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (path.empty() || path.front() != '/') return refuse(400, "bad target");

  if (query.starts_with("token=")) {
    if (path != "/" || r.upgrade) return refuse(400, "the token belongs to /");
    const std::string_view given = query.substr(6);
    if (tokenUsed_ || !sameSecret(given, token_)) {
      return refuse(403, "this token is not valid (it works once): start tova-ctl console again");
    }
    tokenUsed_ = true;
    Decision d;
    d.kind = Decision::kLogin;
    return d;
  }
  if (!query.empty()) return refuse(400, "unexpected query");
  if (!sameSecret(cookieValue(r.cookie, kCookieName), secret_)) {
    return refuse(403, "no session: open the URL that tova-ctl console printed");
  }
  if (path == "/ws") {
    if (!r.upgrade) return refuse(426, "WebSocket only");
    if (!equalsNoCase(r.origin, "http://" + std::string(r.host))) {
      return refuse(403, "wrong Origin");
    }
    Decision d;
    d.kind = Decision::kUpgrade;
    return d;
  }
  if (r.upgrade) return refuse(404, "no WebSocket here");
  Decision d;
  d.kind = Decision::kServe;
  d.path = std::string(path);
  return d;
}

}  // namespace console
