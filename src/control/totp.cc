#include "control/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>

#include "base/random.h"

namespace control {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32Value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Same length, compared without an early return.
bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexOf(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xf];
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Bytes of a recovery code: 10 (80 bits, sixteen Base32 characters).
constexpr std::size_t kRecoveryBytes = 10;

}  // namespace

std::string base32Encode(std::span<const unsigned char> bytes, bool pad) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  if (pad) {
    while (out.size() % 8 != 0) out += '=';
  }
  return out;
}

base::Result<std::vector<unsigned char>> base32Decode(std::string_view text) {
  std::string chars;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return base::Error("base32: text after the padding");
    if (base32Value(c) < 0) return base::Error("base32: not a Base32 character");
    chars += c;
  }
  // Eight characters carry five bytes; these remainders are the only ones that end on a byte.
  const std::size_t rest = chars.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return base::Error("base32: cut off");
  if (padding > 0 && (chars.size() + padding) % 8 != 0) return base::Error("base32: bad padding");
  if (padding > 0 && rest == 0) return base::Error("base32: bad padding");
  std::vector<unsigned char> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : chars) {
    buffer = (buffer << 5) | static_cast<std::uint32_t>(base32Value(c));
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<unsigned char>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // The bits left over are the padding bits of the last character: zero in a canonical text.
  if ((buffer & ((1u << bits) - 1)) != 0) return base::Error("base32: stray bits at the end");
  return out;
}

std::string hotp(std::span<const unsigned char> key, std::uint64_t counter, int digits) {
  std::array<unsigned char, 8> msg{};
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac,
           &macLen) == nullptr ||
      macLen < 20) {
    std::abort();  // SHA-1 is built into every OpenSSL; failing here is a broken library
  }
  // Dynamic truncation: four bytes at the offset that the last nibble names, top bit cleared.
  const unsigned offset = mac[macLen - 1] & 0x0f;
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                            (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                            static_cast<std::uint32_t>(mac[offset + 3]);
  std::uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string out(static_cast<std::size_t>(digits), '0');
  std::uint32_t v = bin % mod;
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out;
}

std::int64_t totpStep(std::int64_t unixSeconds) {
  // Times before 1970 have no step a phone would show; they fall into step 0's predecessors.
  return unixSeconds >= 0 ? unixSeconds / kTotpStepSeconds
                          : -((-unixSeconds + kTotpStepSeconds - 1) / kTotpStepSeconds);
}

std::string totpCode(std::span<const unsigned char> key, std::int64_t unixSeconds, int digits) {
  return hotp(key, static_cast<std::uint64_t>(totpStep(unixSeconds)), digits);
}

std::vector<unsigned char> newTotpSecret() {
  std::vector<unsigned char> key(kTotpSecretBytes);
  base::randomBytes(key.data(), key.size());
  return key;
}

std::optional<std::int64_t> verifyTotp(std::span<const unsigned char> key, std::string_view code,
                                       std::int64_t unixSeconds, std::int64_t lastUsedStep) {
  std::string digits;
  for (char c : code) {
    if (c == ' ') continue;
    if (c < '0' || c > '9' || digits.size() == kTotpDigits) return std::nullopt;
    digits += c;
  }
  if (digits.size() != kTotpDigits) return std::nullopt;
  const std::int64_t now = totpStep(unixSeconds);
  std::optional<std::int64_t> matched;
  for (std::int64_t step = now - 1; step <= now + 1; ++step) {
    if (step < 0) continue;
    const bool same = equalConstantTime(hotp(key, static_cast<std::uint64_t>(step)), digits);
    // The latest step that matches: a code can match two steps only by chance.
    if (same && step > lastUsedStep) matched = step;
  }
  return matched;
}

std::string otpauthUri(std::string_view issuer, std::string_view account,
                       std::span<const unsigned char> key) {
  return "otpauth://totp/" + percentEncode(issuer) + ":" + percentEncode(account) +
         "?secret=" + base32Encode(key, false) + "&issuer=" + percentEncode(issuer) +
         "&algorithm=SHA1&digits=6&period=30";
}

std::string groupedSecret(std::span<const unsigned char> key) {
  const std::string plain = base32Encode(key, false);
  std::string out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += plain[i];
  }
  return out;
}

std::vector<RecoveryCode> newRecoveryCodes(int n) {
  std::vector<RecoveryCode> out;
  for (int i = 0; i < n; ++i) {
    std::array<unsigned char, kRecoveryBytes> raw{};
    base::randomBytes(raw.data(), raw.size());
    std::string text = base32Encode(raw, false);
    std::string shown;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k > 0 && k % 4 == 0) shown += '-';
      shown += static_cast<char>(text[k] >= 'A' && text[k] <= 'Z' ? text[k] - 'A' + 'a' : text[k]);
    }
    RecoveryCode code;
    code.hash = recoveryCodeHash(shown);
    code.shown = std::move(shown);
    out.push_back(std::move(code));
  }
  return out;
}

std::string recoveryCodeHash(std::string_view typed) {
  auto bytes = base32Decode(typed);
  if (!bytes || bytes->size() != kRecoveryBytes) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes->data(), bytes->size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return hexOf(digest, len);
}

std::optional<std::size_t> matchRecoveryCode(const std::vector<std::string>& hashes,
                                             std::string_view typed) {
  const std::string h = recoveryCodeHash(typed);
  if (h.empty()) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (equalConstantTime(hashes[i], h) && !found) found = i;
  }
  return found;
}

}  // namespace control
