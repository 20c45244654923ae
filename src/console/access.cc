#include "console/access.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

#include "base/random.h"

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

Decision refuse(unsigned status, std::string text) {
  Decision d;
  d.kind = Decision::kRefuse;
  d.status = status;
  d.text = std::move(text);
  return d;
}

// A literal address in the Host header's form: four dotted numbers, or IPv6 in brackets.
bool isAddressLiteral(std::string_view name) {
  boost::system::error_code err;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    // A zone ("%eth0") is refused outright: where the interface does not exist the parser takes
    // the zone for 0.
    if (name.find('%') != std::string_view::npos) return false;
    const auto a = boost::asio::ip::make_address_v6(std::string(name), err);
    return !err && a.scope_id() == 0;
  }
  if (std::count(name.begin(), name.end(), '.') != 3) return false;
  for (char c : name) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  boost::asio::ip::make_address_v4(std::string(name), err);
  return !err;
}

}  // namespace

bool hostNamesUs(std::string_view host, std::string_view address, unsigned port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view portText = host.substr(colon + 1);
  unsigned p = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
  if (ec != std::errc() || end != portText.data() + portText.size() || p != port) return false;
  // The address as the server writes it in its links: any other spelling of the same address
  // ("127.000.0.1", "[0:0::1]") is refused too, as no browser makes it from the link.
  if (equalsNoCase(name, "localhost")) return true;
  // Listening on every address ("0.0.0.0", "[::]"), the console is reached by any of this
  // computer's addresses, which it does not know: then any address literal, but still no name.
  if (address == "0.0.0.0" || address == "[::]") return isAddressLiteral(name);
  return !name.empty() && equalsNoCase(name, address);
}

Gate::Gate(std::string token, std::string linkKey, std::string address, unsigned port)
    : linkKey_(std::move(linkKey)), address_(std::move(address)), port_(port) {
  if (!token.empty()) tokens_.push_back(std::move(token));
}

Decision Gate::decide(const RequestFacts& r) const {
  if (!hostNamesUs(r.host, address_, port_)) return refuse(421, "wrong Host");
  std::string_view path = r.target;
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    return refuse(400, "unexpected query (a link carries its token after #)");
  }
  if (path.empty() || path.front() != '/') return refuse(400, "bad target");
  if (path == "/link") {
    if (r.method != "POST") return refuse(405, "only POST");
    constexpr std::string_view kBearer = "Bearer ";
    if (!r.authorization.starts_with(kBearer) ||
        !sameSecret(r.authorization.substr(kBearer.size()), linkKey_)) {
      return refuse(403, "wrong link key");
    }
    Decision d;
    d.kind = Decision::kLink;
    return d;
  }
  if (r.method != "GET") return refuse(405, "only GET");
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

Admission Gate::admit(std::string_view token, std::string_view key) {
  Admission a;
  if (!key.empty()) {
    for (const std::string& k : keys_) {
      if (sameSecret(k, key)) {
        a.ok = true;
        a.key = k;
        return a;
      }
    }
  }
  if (!token.empty()) {
    const auto it = std::find_if(tokens_.begin(), tokens_.end(),
                                 [&](const std::string& t) { return sameSecret(t, token); });
    if (it != tokens_.end()) {
      tokens_.erase(it);
      a.ok = true;
      a.key = base::randHex(32);
      keys_.push_back(a.key);
      if (keys_.size() > kMaxKeys) keys_.pop_front();
      return a;
    }
  }
  a.text =
      "this page is not logged in (a link works once): get a fresh one with "
      "tova-ctl console --link";
  return a;
}

std::string Gate::newToken() {
  tokens_.push_back(base::randHex(16));
  if (tokens_.size() > kMaxTokens) tokens_.pop_front();
  return tokens_.back();
}

}  // namespace console
