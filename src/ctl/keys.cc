#include "ctl/keys.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/format.h"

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

// Writes bytes to a new file with mode; fails when the file exists.
base::Status writeNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::errorf("%s: %s", path, std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return base::errorf("%s: %s", path, std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask may have taken bits away, never added any; make the mode exact.
  ::fchmod(fd, mode);
  if (::close(fd) != 0) return base::errorf("%s: %s", path, std::strerror(errno));
  return {};
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

base::Status generateKeyPair(const std::string& dir) {
  const std::string privPath = dir + "/" + kPrivateKeyFile;
  const std::string pubPath = dir + "/" + kPublicKeyFile;
  struct stat st {};
  for (const std::string* p : {&privPath, &pubPath}) {
    if (::lstat(p->c_str(), &st) == 0) return base::errorf("%s exists; not overwritten", *p);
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
  if (auto s = writeNewFile(privPath, bioText(priv.get()), 0600); !s) return s;
  if (auto s = writeNewFile(pubPath, bioText(pub.get()), 0644); !s) {
    ::unlink(privPath.c_str());
    return s;
  }
  return {};
}

base::Result<SigningKey> SigningKey::load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errorf("%s: %s", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::errorf("%s: %s", path, std::strerror(err));
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return base::errorf(
        "%s: private key readable by group or others (mode %s); run: chmod 600 %s", path,
        base::format("0%d%d%d", (st.st_mode >> 6) & 7, (st.st_mode >> 3) & 7, st.st_mode & 7),
        path);
  }
  std::string pem;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::errorf("%s: %s", path, std::strerror(err));
    }
    if (n == 0) break;
    pem.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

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

}  // namespace ctl
