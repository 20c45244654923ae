// The roots that a TLS client trusts when it is given no CA of its own.
#pragma once

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace mqtt {

// Makes ctx trust the operating system's roots. Where the system keeps them in a store of its
// own (Windows), that store alone is used: the TLS library's built-in paths there name folders
// that any local user could create and fill. Elsewhere the hashed certificate directory is
// searched only when a chain is verified, so an idle program does not hold the whole bundle in
// memory; the bundle file is loaded when SSL_CERT_FILE asks for it or when there is no such
// directory. Without any roots, verification fails at the handshake.
void useSystemRoots(ssl_ctx_st* ctx);

}  // namespace mqtt
