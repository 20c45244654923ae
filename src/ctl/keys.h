// The control side's signing key: made once, kept private, used for every command.
#pragma once

#include <string>

#include "base/result.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace ctl {

inline constexpr const char* kPrivateKeyFile = "tova-ctl.key";
inline constexpr const char* kPublicKeyFile = "tova-ctl.pub";

// Writes a new Ed25519 key pair into dir: the private key as PKCS#8 PEM that only the user may
// read, and the public key as PKIX PEM. Refuses to overwrite either file.
base::Status generateKeyPair(const std::string& dir);

// A loaded private key.
class SigningKey {
 public:
  // Refuses a file that other accounts may read, as ssh does.
  static base::Result<SigningKey> load(const std::string& path);
  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The 64-byte Ed25519 signature of message.
  base::Result<std::string> sign(std::string_view message) const;
  // Names the key in records: lower-case hex of the SHA-256 of the 32 raw public-key bytes.
  std::string fingerprint() const;

 private:
  explicit SigningKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

}  // namespace ctl
