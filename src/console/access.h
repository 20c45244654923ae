// Who may use the console. It listens on a port of this computer, where other local users and
// every web page open in a browser could reach it; only the person who started tova-ctl may.
//
// Browsers send a cookie for 127.0.0.1 to every port of 127.0.0.1, so a server of another local
// user on another port would get it: the console sets none. Its credential reaches the page in
// the part of the link after "#", which a browser sends to no server at all:
// - A link carries a one-time token: http://127.0.0.1:PORT/#token=TOKEN. The page takes it out of
//   the address bar and presents it as its first message on the WebSocket; the console answers
//   with a key of that page's own, which the page keeps in sessionStorage (of this scheme, host
//   and port alone) and presents instead when it connects again (a reload). The token does not
//   work a second time.
// - `tova-ctl console --link` asks the running console for a fresh link (POST /link with the
//   console's link key, which is kept in a file only its user can read), for a second browser or
//   a lost tab; the pages already open stay in.
// - The page's files hold no secret and are served to any request that passes the Host check.
//   Nothing reaches a WebSocket before its token or key was right, and every request that does
//   anything goes over an admitted WebSocket.
// - The Host header must name this server by its listening address or "localhost", and its port:
//   a page of another site whose DNS name was re-pointed at 127.0.0.1 (DNS rebinding) sends its
//   own name.
// - The WebSocket upgrade must come from a page of this server (Origin).
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace console {

// The request as far as access is concerned. Header values are as received; absent ones empty.
struct RequestFacts {
  std::string_view method;  // "GET", ...
  std::string_view target;  // "/", "/app.js", "/ws", "/link"
  std::string_view host;
  std::string_view origin;
  std::string_view authorization;
  bool upgrade = false;  // a WebSocket upgrade request
};

struct Decision {
  enum Kind { kRefuse, kServe, kUpgrade, kLink };
  Kind kind = kRefuse;
  unsigned status = 403;  // for kRefuse
  std::string text;       // short reason for kRefuse
  std::string path;       // the path, for kServe
};

// What a page's first message on the WebSocket got.
struct Admission {
  bool ok = false;
  std::string key;   // the page's key (new when a token was traded), when ok
  std::string text;  // why not, otherwise
};

class Gate {
 public:
  // token: the one-time token of the first link; linkKey: what POST /link must present;
  // address: the listening address as the Host header names it ("127.0.0.1", "[::1]"); port:
  // the port that the Host header must name.
  Gate(std::string token, std::string linkKey, std::string address, unsigned port);

  // Decides about one HTTP request.
  Decision decide(const RequestFacts& r) const;

  // A page presents the key it was given, or else a link's token.
  Admission admit(std::string_view token, std::string_view key);

  // A fresh one-time token for a link. The newest few are kept; an older one unused lapses.
  std::string newToken();

  unsigned port() const { return port_; }
  const std::string& hostAddress() const { return address_; }

  static constexpr std::size_t kMaxTokens = 16;
  static constexpr std::size_t kMaxKeys = 64;

 private:
  std::deque<std::string> tokens_;  // unused, oldest first
  std::deque<std::string> keys_;    // given to pages, oldest first
  std::string linkKey_;
  std::string address_;
  unsigned port_;
};

// True when host is "<address or localhost>:<port>" (an IPv6 address in brackets).
bool hostNamesUs(std::string_view host, std::string_view address, unsigned port);

}  // namespace console
