// tova-ctl: the operator's side. Makes the signing key, signs and runs commands on an agent,
// lists the agents' retained status, and makes session codes.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ctl/commands.h"
#include "platform/console.h"
#include "platform/sysinfo.h"

int main(int argc, char** argv) {
  // No OpenSSL configuration file is read: the library's default one belongs to the machine that
  // built it, a file named by OPENSSL_CONF could weaken the broker connection's TLS, and reading
  // and parsing them took a good part of a short run's start. Asked before anything else
  // initialises the library.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // A command's output reaches our standard streams byte for byte.
  platform::binaryStandardStreams();
  return ctl::dispatch(platform::programArguments(argc, argv));
}
