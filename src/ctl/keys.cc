#include "ctl/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "base/format.h"
#include "platform/files.h"

namespace ctl {
namespace {

base::Error opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::errorf("%s: %s", what, buf);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

base::Status generateKeyPair(const std::string& dir) {
  const std::string privPath = dir + "/" + kPrivateKeyFile;
  const std::string pubPath = dir + "/" + kPublicKeyFile;
  for (const std::string* p : {&privPath, &pubPath}) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(*p, ec))) {
      return base::errorf("%s exists; not overwritten", *p);
    }
  }

  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return opensslError("key generation");
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);

  std::unique_ptr<BIO, BioFree> priv(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    return opensslError("PEM encoding");
  }
  std::string privPEM = bioText(priv.get());
  auto written = platform::writeNewFile(privPath, privPEM, platform::FileAccess::kOwnerOnly);
  OPENSSL_cleanse(privPEM.data(), privPEM.size());
  if (!written) return written;
  if (auto s = platform::writeNewFile(pubPath, bioText(pub.get()), platform::FileAccess::kShared);
      !s) {
    std::error_code ec;
    std::filesystem::remove(privPath, ec);
    return s;
  }
  return {};
}

base::Result<SigningKey> SigningKey::load(const std::string& path) {
  auto read = platform::readPrivateFile(path);
  if (!read) return read.error();
  std::string pem = std::move(*read);

  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  OPENSSL_cleanse(pem.data(), pem.size());
  if (key == nullptr) return opensslError(path);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return base::errorf("%s: not an Ed25519 key", path);
  }
  return SigningKey(key);
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

SigningKey::SigningKey(SigningKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

base::Result<std::string> SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return opensslError("sign");
  }
  return sig;
}

std::string SigningKey::fingerprint() const {
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key_, pub, &len) != 1 || len != sizeof pub) {
    ERR_clear_error();
    return {};
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(pub, len, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace ctl
