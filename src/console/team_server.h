// The console of a team: the same page, hub and broker connection as the local console, served
// over HTTPS to many operators, each logged in with their password and second factor
// (control/login.h) and acting within their role (principal.h).
//
// Who may do what, and how a session stays this server's:
// - A login is two steps (POST /api/login with the name and password, then /api/code with a code
//   of the app or a recovery code, or /api/enrol with the first code of a new secret); between
//   them a short-lived cookie names the login in progress. The enrolment's QR code is drawn here
//   (GET /api/qr.svg) and its secret shown beside it as text.
// - A session is a cookie (HttpOnly, SameSite=Strict, Secure over HTTPS, named __Host-...) and a
//   token that the login's last answer gives to the page, which keeps it in localStorage (of this
//   scheme, host and port alone). Every request that does anything needs both: the WebSocket's
//   first message presents the token, the other API requests carry it in X-Tova-Token. A browser
//   sends the cookie to other ports of the host too, but they never see the token.
// - Every request that changes anything must come from a page of this server (Origin), and the
//   API's POSTs are JSON (a cross-site form cannot send it without asking first).
// - A session ends after the idle time without a request or a page message, and on logout; its
//   pages' WebSockets are closed with the reason.
// - Passwords, TOTP secrets (outside the enrolment's own answer), codes and session tokens are
//   never written to the terminal or to the record.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "console/hub.h"
#include "console/principal.h"
#include "control/operator_store.h"
#include "control/operators.h"

namespace console {

// Something about a login for the team's record: "login", "login failed", "login locked",
// "logout", "session expired".
struct AuditEvent {
  std::string kind;
  std::string name;     // the operator (as typed, for a failed login)
  std::string address;  // the client's IP address
  std::string detail;   // "password", "code", "recovery code", "enrolment", a reason
  std::int64_t unixMs = 0;
};
using AuditSink = std::function<void(const AuditEvent&)>;

struct TeamOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0: a free port
  // The certificate chain and its private key (PEM). Both empty: plain HTTP, which listen
  // allows on a loopback address only.
  std::string certFile, keyFile;
  // Host names by which operators reach the server, besides its addresses ("console.example").
  std::vector<std::string> hostNames;
  std::string issuer = "tova console";  // names the console in the authenticator app
  std::chrono::milliseconds idle = std::chrono::minutes(15);
  control::OperatorStore* store = nullptr;
  control::LoginLimiter::Policy limits;
  AuditSink audit;  // default: nothing recorded
};

class TeamServer : public Outlet {
 public:
  static base::Result<std::unique_ptr<TeamServer>> listen(TeamOptions options);
  ~TeamServer() override;  // stop()

  boost::asio::any_io_executor executor();
  unsigned short port() const;
  bool tls() const;
  // https://ADDRESS:PORT/ (http:// without TLS).
  std::string url() const;

  void start(std::shared_ptr<PageHandler> handler);
  void stop();

  // The operator of a page (HubOptions::principal); on the server's thread only.
  const Principal* principal(SessionId session) const;

  void toAll(std::string message) override;
  void toOne(SessionId session, std::string message) override;

  struct Impl;

 private:
  explicit TeamServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace console
