#include "agent/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

#include "base/format.h"
#include "mqtt/tls_roots.h"
#include "platform/files.h"

namespace tova {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The reason OpenSSL queued last, with the queue emptied.
std::string openSSLReason() {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  return reason.empty() ? std::string("unknown TLS library error") : reason;
}

Bio memoryBio(const std::string& bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every CERTIFICATE block without PEM headers that parses as X.509, added to a new store.
base::Result<std::unique_ptr<X509_STORE, StoreFree>> rootPool(const std::string& pem) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  Bio bio = memoryBio(pem);
  if (!store || !bio) return base::Error(openSSLReason());
  int added = 0;
  for (;;) {
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len) != 1) {
      // A malformed block is skipped like any other unusable block; the reader has moved past
      // its start line, so the next call looks for the following block.
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(bio.get())) break;
      continue;
    }
    std::unique_ptr<char, OpenSSLFree> name(rawName);
    std::unique_ptr<char, OpenSSLFree> header(rawHeader);
    std::unique_ptr<unsigned char, OpenSSLFree> data(rawData);
    if (std::string(name.get()) != "CERTIFICATE" || header.get()[0] != '\0') continue;
    const unsigned char* p = data.get();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
    if (!cert || p != data.get() + len) {
      ERR_clear_error();
      continue;
    }
    if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++added;
    ERR_clear_error();
  }
  if (added == 0) return base::Error("CA-Datei enthält kein Zertifikat");
  return store;
}

// Gives no pass phrase, so an encrypted key is unusable instead of OpenSSL asking for its pass
// phrase on the terminal (where it would wait, outside the agent's own console lines).
int noPassPhrase(char*, int, int, void*) {
  return -1;
}

// The certificate chain of certFile and the private key of keyFile, as the client certificate.
base::Status useClientCertificate(SSL_CTX* ctx, const std::string& certFile,
                                  const std::string& keyFile) {
  base::Result<std::string> certPEM = platform::readFile(certFile);
  if (!certPEM) return certPEM.error();
  base::Result<std::string> keyPEM = platform::readFile(keyFile);
  if (!keyPEM) return keyPEM.error();

  Bio certBio = memoryBio(*certPEM);
  if (!certBio) return base::Error(openSSLReason());
  std::unique_ptr<X509, X509Free> leaf(
      PEM_read_bio_X509_AUX(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return base::errorf("%s: kein Zertifikat im PEM-Text", certFile);
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return base::Error(openSSLReason());
  SSL_CTX_clear_chain_certs(ctx);
  for (;;) {
    X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return base::Error(openSSLReason());
    }
  }
  ERR_clear_error();

  Bio keyBio = memoryBio(*keyPEM);
  if (!keyBio) return base::Error(openSSLReason());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassPhrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return base::errorf("%s: kein privater Schlüssel im PEM-Text", keyFile);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return base::errorf("Schlüssel passt nicht zum Zertifikat: %s", openSSLReason());
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<ssl_ctx_st>> buildTLS(const config& cfg) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Error(openSSLReason());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return base::Error(openSSLReason());
  }
  SSL_CTX_set_verify(ctx.get(), cfg.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);

  if (!cfg.caPEM.empty()) {
    auto pool = rootPool(cfg.caPEM);
    if (!pool) return pool.error();
    SSL_CTX_set_cert_store(ctx.get(), pool->release());
    // Each certificate of the CA file is trusted as it stands, so a file that holds an
    // intermediate CA suffices; the chain need not go on to a self-signed root.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  } else if (!cfg.insecure) {
    mqtt::useSystemRoots(ctx.get());
  }

  if (!cfg.certFile.empty() && !cfg.keyFile.empty()) {
    if (base::Status st = useClientCertificate(ctx.get(), cfg.certFile, cfg.keyFile); !st) {
      return st.error();
    }
  }
  return ctx;
}

}  // namespace tova
