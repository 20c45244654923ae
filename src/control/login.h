// The steps of a login to the team console: the password, then the second factor (a code of the
// app or a recovery code), or its enrolment when the operator has none yet. Over an operator
// store and the login limiter; what a session is, and how the page remembers that the first
// step passed, is the server's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "control/operator_store.h"
#include "control/operators.h"
#include "control/password.h"

namespace control {

struct LoginOutcome {
  enum Kind {
    kRefused,       // wrong name, password or code: one answer for all, so names are not told
    kLocked,        // too many failures; nothing was checked
    kEnrol,         // the password was right and the operator has no second factor yet
    kSecondFactor,  // the password was right; a code comes next
    kIn,            // logged in
  };
  Kind kind = kRefused;
  std::chrono::seconds lockedFor{0};  // for kLocked
  std::optional<Operator> op;         // for kEnrol, kSecondFactor, kIn
  // For kIn by a recovery code: how many are left (the page says when to make new ones).
  std::optional<std::size_t> recoveryCodesLeft;
  // For kIn by confirmEnrolment: the new recovery codes, to be shown this once.
  std::vector<std::string> recoveryCodes;
};

// What the enrolment page shows: the QR code of the URI and the secret as text beside it.
struct Enrolment {
  std::string uri;
  std::string secretText;  // groupedSecret
  std::string qrSvg;
};

class Authenticator {
 public:
  // unixSeconds: the time the codes are checked against.
  Authenticator(OperatorStore& store, LoginLimiter& limiter,
                std::function<std::int64_t()> unixSeconds);

  // Step one. A hash made with older limits is made anew after a right password.
  base::Result<LoginOutcome> password(std::string_view name, const Secret& password,
                                      std::string_view address);
  // Step two, for a name whose password step passed: a code of the app or a recovery code
  // (used up by this).
  base::Result<LoginOutcome> secondFactor(std::string_view name, std::string_view code,
                                          std::string_view address);

  // Enrolment, for a name whose password step passed with kEnrol: a fresh secret, kept but not
  // yet in force (a second call replaces it). issuer names the console in the app.
  base::Result<Enrolment> beginEnrolment(std::string_view name, std::string_view issuer);
  // A code of the new secret puts it in force and logs in (kIn), with the recovery codes made
  // for it; a wrong code is a failed login (kRefused), and kLocked as in the other steps.
  base::Result<LoginOutcome> confirmEnrolment(std::string_view name, std::string_view code,
                                              std::string_view address);

 private:
  OperatorStore& store_;
  LoginLimiter& limiter_;
  std::function<std::int64_t()> unixSeconds_;
};

}  // namespace control
