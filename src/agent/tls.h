// The TLS client settings of the broker connection, built once per run and shared read-only.
#pragma once

#include <memory>

#include "agent/config.h"
#include "base/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tova {

// TLS 1.2 or later; verification off only when cfg.insecure; when cfg.caPEM is given, its
// CERTIFICATE blocks alone are trusted ("CA-Datei enthält kein Zertifikat" when there is none);
// a client certificate when both cfg.certFile and cfg.keyFile are set.
base::Result<std::shared_ptr<ssl_ctx_st>> buildTLS(const config& cfg);

}  // namespace tova
