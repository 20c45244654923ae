#include "control/login.h"

#include "base/format.h"
#include "control/qr.h"
#include "control/totp.h"

namespace control {
namespace {

LoginOutcome refused() { return LoginOutcome{}; }

LoginOutcome locked(std::chrono::seconds left) {
  LoginOutcome o;
  o.kind = LoginOutcome::kLocked;
  o.lockedFor = left;
  return o;
}

LoginOutcome with(LoginOutcome::Kind kind, Operator op) {
  LoginOutcome o;
  o.kind = kind;
  o.op = std::move(op);
  return o;
}

// True when a typed text is a code of the app rather than a recovery code.
bool looksLikeTotp(std::string_view code) {
  std::size_t digits = 0;
  for (char c : code) {
    if (c >= '0' && c <= '9') ++digits;
    else if (c != ' ') return false;
  }
  return digits > 0;
}

}  // namespace

Authenticator::Authenticator(OperatorStore& store, LoginLimiter& limiter,
                             std::function<std::int64_t()> unixSeconds)
    : store_(store), limiter_(limiter), unixSeconds_(std::move(unixSeconds)) {}

base::Result<LoginOutcome> Authenticator::password(std::string_view name, const Secret& password,
                                                   std::string_view address) {
  if (auto left = limiter_.locked(name, address)) return locked(*left);
  auto found = store_.find(name);
  if (!found) return found.error();
  if (!*found || (*found)->passwordHash.empty()) {
    spendPasswordTime(password);
    limiter_.failed(name, address);
    return refused();
  }
  Operator op = std::move(**found);
  if (!verifyPassword(op.passwordHash, password)) {
    limiter_.failed(name, address);
    return refused();
  }
  if (passwordNeedsRehash(op.passwordHash)) {
    // A hash that cannot be made now keeps the old one; the login goes on.
    if (auto h = hashPassword(password); h && store_.setPassword(op.name, *h)) {
      op.passwordHash = std::move(*h);
    }
  }
  // The name's count is cleared only once the whole login passed.
  return with(op.totpEnabled ? LoginOutcome::kSecondFactor : LoginOutcome::kEnrol, std::move(op));
}

base::Result<LoginOutcome> Authenticator::secondFactor(std::string_view name,
                                                       std::string_view code,
                                                       std::string_view address) {
  if (auto left = limiter_.locked(name, address)) return locked(*left);
  auto found = store_.find(name);
  if (!found) return found.error();
  if (!*found || !(*found)->totpEnabled) {
    limiter_.failed(name, address);
    return refused();
  }
  Operator op = std::move(**found);
  if (looksLikeTotp(code)) {
    auto key = base32Decode(op.totpSecret);
    if (!key) return base::errorf("operator %s: the stored secret: %w", op.name, key.error());
    const auto step = verifyTotp(*key, code, unixSeconds_(), op.totpLastStep);
    if (step) {
      // Stored before the login counts: of two logins with one code, one wins.
      auto first = store_.useTotpStep(op.name, *step);
      if (!first) return first.error();
      if (*first) {
        op.totpLastStep = *step;
        limiter_.succeeded(name);
        return with(LoginOutcome::kIn, std::move(op));
      }
    }
    limiter_.failed(name, address);
    return refused();
  }
  const auto index = matchRecoveryCode(op.recoveryHashes, code);
  if (index) {
    const std::string hash = op.recoveryHashes[*index];
    auto used = store_.useRecoveryCode(op.name, hash);
    if (!used) return used.error();
    if (*used) {
      op.recoveryHashes.erase(op.recoveryHashes.begin() + static_cast<std::ptrdiff_t>(*index));
      limiter_.succeeded(name);
      LoginOutcome o = with(LoginOutcome::kIn, std::move(op));
      o.recoveryCodesLeft = o.op->recoveryHashes.size();
      return o;
    }
  }
  limiter_.failed(name, address);
  return refused();
}

base::Result<Enrolment> Authenticator::beginEnrolment(std::string_view name,
                                                      std::string_view issuer) {
  auto found = store_.find(name);
  if (!found) return found.error();
  if (!*found) return base::errorf("operator %s: %w", name, kErrNoOperator);
  if ((*found)->totpEnabled) return base::errorf("operator %s: the second factor is set up", name);
  const std::vector<unsigned char> key = newTotpSecret();
  SecondFactor f;
  f.totpSecret = base32Encode(key, false);
  if (auto s = store_.setSecondFactor(name, f); !s) return s.error();
  Enrolment e;
  e.uri = otpauthUri(issuer, name, key);
  e.secretText = groupedSecret(key);
  auto svg = qrSvg(e.uri);
  if (!svg) return svg.error();
  e.qrSvg = std::move(*svg);
  return e;
}

base::Result<LoginOutcome> Authenticator::confirmEnrolment(std::string_view name,
                                                           std::string_view code,
                                                           std::string_view address) {
  if (auto left = limiter_.locked(name, address)) return locked(*left);
  auto found = store_.find(name);
  if (!found) return found.error();
  if (!*found || (*found)->totpEnabled || (*found)->totpSecret.empty()) {
    limiter_.failed(name, address);
    return refused();
  }
  Operator op = std::move(**found);
  auto key = base32Decode(op.totpSecret);
  if (!key) return base::errorf("operator %s: the stored secret: %w", op.name, key.error());
  const auto step = verifyTotp(*key, code, unixSeconds_(), -1);
  if (!step) {
    limiter_.failed(name, address);
    return refused();
  }
  SecondFactor f;
  f.totpSecret = op.totpSecret;
  f.totpEnabled = true;
  f.totpLastStep = *step;
  std::vector<std::string> shown;
  for (RecoveryCode& c : newRecoveryCodes()) {
    f.recoveryHashes.push_back(std::move(c.hash));
    shown.push_back(std::move(c.shown));
  }
  if (auto s = store_.setSecondFactor(op.name, f); !s) return s.error();
  limiter_.succeeded(name);
  op.totpEnabled = true;
  op.totpLastStep = f.totpLastStep;
  op.recoveryHashes = f.recoveryHashes;
  LoginOutcome o = with(LoginOutcome::kIn, std::move(op));
  o.recoveryCodes = std::move(shown);
  return o;
}

}  // namespace control
