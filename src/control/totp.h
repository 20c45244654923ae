// The second factor of operators: time-based one-time passwords (HMAC-SHA1 over 30-second steps,
// six digits, as every authenticator app computes them), their secrets in Base32, and the
// recovery codes that stand in for the app once each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace control {

inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;
// Bytes of a fresh secret: 160 bits, the length of an HMAC-SHA1 key.
inline constexpr std::size_t kTotpSecretBytes = 20;

// Base32 of the standard alphabet (A-Z, 2-7), with "=" padding to a multiple of eight when pad.
std::string base32Encode(std::span<const unsigned char> bytes, bool pad = true);
// The bytes of Base32 text. Lower case is taken as upper case, and spaces and hyphens (as in a
// secret typed from groups) are left out; padding is optional but, when there, must be right.
base::Result<std::vector<unsigned char>> base32Decode(std::string_view text);

// The one-time password of a counter value: digits decimal digits, with leading zeros.
std::string hotp(std::span<const unsigned char> key, std::uint64_t counter,
                 int digits = kTotpDigits);
// The step that a Unix time falls in, and the code of the step of that time.
std::int64_t totpStep(std::int64_t unixSeconds);
std::string totpCode(std::span<const unsigned char> key, std::int64_t unixSeconds,
                     int digits = kTotpDigits);

// A fresh secret from the cryptographic random source.
std::vector<unsigned char> newTotpSecret();

// Checks a code typed at unixSeconds against the steps of that time and one either side (a
// phone's clock a little off, a code typed as it changed). lastUsedStep is the step of the last
// code that was accepted for this operator (-1: none): that step and those before it are refused,
// so a code seen over a shoulder cannot be used again. Returns the step that matched, which the
// caller stores as the new last used step; nullopt when none did. Spaces in code are left out;
// anything but six digits never matches. All three steps are compared, in constant time each.
std::optional<std::int64_t> verifyTotp(std::span<const unsigned char> key, std::string_view code,
                                       std::int64_t unixSeconds, std::int64_t lastUsedStep);

// The enrolment URI that authenticator apps read from the QR code:
// otpauth://totp/ISSUER:ACCOUNT?secret=BASE32&issuer=ISSUER&algorithm=SHA1&digits=6&period=30
// with issuer and account percent-encoded.
std::string otpauthUri(std::string_view issuer, std::string_view account,
                       std::span<const unsigned char> key);

// The secret as a person types it into an app: Base32 without padding in groups of four.
std::string groupedSecret(std::span<const unsigned char> key);

// Recovery codes: each 80 random bits, shown once as "xxxx-xxxx-xxxx-xxxx" (Base32, lower case)
// and stored only as a hash. 80 bits are far beyond guessing even with the stored hashes in
// hand, so a plain SHA-256 serves where a password needs Argon2id.
inline constexpr int kRecoveryCodes = 10;
struct RecoveryCode {
  std::string shown;  // for the operator, once
  std::string hash;   // for the store: 64 hex digits
};
std::vector<RecoveryCode> newRecoveryCodes(int n = kRecoveryCodes);
// The hash of a code as typed: case, spaces and hyphens do not matter. Empty when the text cannot
// be a recovery code (so it never matches a stored hash).
std::string recoveryCodeHash(std::string_view typed);
// The index of the stored hash that the typed code matches, nullopt when none does. Every stored
// hash is compared, in constant time.
std::optional<std::size_t> matchRecoveryCode(const std::vector<std::string>& hashes,
                                             std::string_view typed);

}  // namespace control
