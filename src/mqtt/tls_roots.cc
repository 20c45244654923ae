#include "mqtt/tls_roots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/sysinfo.h"

namespace mqtt {

void useSystemRoots(SSL_CTX* ctx) {
  if (const auto roots = platform::systemRootCertificates()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const std::string& der : *roots) {
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      std::unique_ptr<X509, decltype(&X509_free)> cert(
          d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
      if (cert) X509_STORE_add_cert(store, cert.get());
    }
    ERR_clear_error();
    return;
  }
  const char* dirVar = std::getenv(X509_get_default_cert_dir_env());
  const std::string dir =
      dirVar != nullptr && *dirVar != '\0' ? dirVar : X509_get_default_cert_dir();
  const char* fileVar = std::getenv(X509_get_default_cert_file_env());
  std::error_code ec;
  const bool haveDir = std::filesystem::is_directory(dir, ec);
  if (haveDir) SSL_CTX_set_default_verify_dir(ctx);
  if (!haveDir || (fileVar != nullptr && *fileVar != '\0')) SSL_CTX_set_default_verify_file(ctx);
  ERR_clear_error();
}

}  // namespace mqtt
