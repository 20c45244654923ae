// Who may use the console. It listens on a port of this computer, where other local users and
// every web page open in a browser could reach it; only the person who started tova-ctl may.
// - A one-time token, printed in the URL that tova-ctl shows, is traded by the first request for
//   a session cookie (HttpOnly: no script reads it; SameSite=Strict: no other site's page sends
//   it). Every later request needs that cookie; the token does not work a second time.
// - The Host header must name this server by an IP address or "localhost" and its port: a page
//   of another site whose DNS name was re-pointed at 127.0.0.1 (DNS rebinding) sends its own name.
// - The WebSocket upgrade must also come from a page of this server (Origin), since browsers
//   send cookies along with cross-site WebSocket requests of other sites' pages in some cases.
#pragma once

#include <string>
#include <string_view>

namespace console {

inline constexpr std::string_view kCookieName = "tova_console";

// The request as far as access is concerned. Header values are as received; absent ones empty.
struct RequestFacts {
  std::string_view method;  // "GET", ...
  std::string_view target;  // "/", "/?token=...", "/app.js", "/ws"
  std::string_view host;
  std::string_view cookie;  // the whole Cookie header
  std::string_view origin;
  bool upgrade = false;  // a WebSocket upgrade request
};

struct Decision {
  enum Kind { kRefuse, kLogin, kServe, kUpgrade };
  Kind kind = kRefuse;
  unsigned status = 403;  // for kRefuse
  std::string text;       // short reason for kRefuse
  std::string path;       // the path without its query, for kServe
};

class Gate {
 public:
  // token: the one-time token of the printed URL; secret: the session cookie's value. port: the
  // port that the Host header must name.
  Gate(std::string token, std::string secret, unsigned port);

  // Decides about one request. kLogin means the token was right: the answer sets the cookie
  // (setCookieHeader) and sends the browser to "/"; the token is used up by it.
  Decision decide(const RequestFacts& r);

  std::string setCookieHeader() const;
  unsigned port() const { return port_; }

 private:
  std::string token_;
  std::string secret_;
  unsigned port_;
  bool tokenUsed_ = false;
};

// True when host is "<IP address or localhost>:<port>" (IPv6 in brackets).
bool hostNamesUs(std::string_view host, unsigned port);

// The value of the cookie called name in a Cookie header; empty when absent.
std::string_view cookieValue(std::string_view header, std::string_view name);

}  // namespace console
